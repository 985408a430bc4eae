// The transfer log: one line per logged action on a file, written by a
// root-owned receiver that stamps each record with the time and with the
// sender's user and process ids as the kernel reports them, so a user can
// neither forge another user's record nor erase one. docs/xferlog.md gives
// the line format and where the files live.
#pragma once

#include <sys/types.h>

#include <string>

#include "tarn/store_contract.h"

// The word for an action in the log ("properties", "properties-recursive",
// ...); "unknown" for a number outside the list.
const char* TarnXferActionName(int action);

// Connects this process to the receiver, which only root (or, in
// single-user mode, the receiver's own user) may do: a request process
// calls it before its identity switch. The connection is kept for the
// process's life, and a child that QLIBCProcForkEx detaches keeps it too,
// so the background child of "set" logs as the login user through a
// connection its user could not make. A connection already made is kept.
// 0 when connected, -1 with errno when no receiver can be reached now.
int TarnXferLogConnect();

// tarn.conf keys "xferlog_socket" and "xferlog_file"; by default
// <state_dir>/xferlog/socket and <state_dir>/xferlog/xfer.log.
std::string TarnXferLogSocketPath();
std::string TarnXferLogFilePath();

// The most bytes a user name or a path may have in a datagram; a longer
// record goes to the system log instead.
enum { TARN_XFER_MAX_FIELD = 16384 };

// What a sender claims, as it travels in one datagram.
struct TarnXferClaim {
  std::string user;
  std::string path;
  long long size = 0;
  int action = 0;
  bool isFolder = false;
};

// The datagram of a claim, and back; parsing is strict (false for
// anything but a whole, well-formed datagram).
std::string TarnXferEncodeClaim(const TarnXferClaim& claim);
bool TarnXferDecodeClaim(const char* data, size_t size, TarnXferClaim* out);

// Bytes below 0x20, 0x7f and "\" become \xNN, so a name can never split a
// line, forge a field or be read two ways.
std::string TarnXferEscape(const std::string& bytes);

// One line of the log, without its newline: the receiver's time (seconds
// and nanoseconds since the epoch, written in UTC), the sender's kernel
// uid and pid, the account name of that uid ("" when it has none), and the
// claim.
std::string TarnXferFormatLine(long long seconds, long nanoseconds, uid_t uid, pid_t pid, const std::string& uidName,
                               const TarnXferClaim& claim);
