// The transfer log's receiver, which only `tarn-webapi serve` runs: the
// root-owned side of the records that store/xferlog.h sends.
#pragma once

#include <sys/types.h>

#include <string>

#include "xferlog_limits.h"

// The receiver: binds the socket, opens the log, and writes one line per
// datagram until SIGTERM or SIGINT, within the limits tarn.conf sets;
// SIGHUP opens the log again (after an outside rotation). False with the
// reason when it cannot start (a folder others may write to, a file that is
// not a socket at the socket path, another receiver already listening, a
// limit out of range). ready, when not null, is called once the socket
// takes records.
bool TarnXferLogServe(std::string* reason, void (*ready)() = nullptr);
// The same with the limits given.
bool TarnXferLogServeWith(const TarnXferLogLimits& limits, std::string* reason, void (*ready)() = nullptr);

// For `tarn-webapi serve`: forks a small supervisor that runs the receiver
// and starts it again when it ends, and a keeper that starts the supervisor
// again when it ends (and is started again by it); all end with the process
// that called this. The first supervisor's pid, or -1 with errno.
pid_t TarnXferLogStart();
