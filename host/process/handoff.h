// Handing an accepted connection to a request process forked ahead of it,
// and the connection back: the acceptor and that process share a channel.
// The acceptor sends the connection's descriptor with what kind it is,
// whether it may be kept and the bytes read of it already; the process,
// when it keeps the connection, answers with the bytes it read beyond its
// request, and the acceptor reads that once the process has ended.
#pragma once

#include <cstddef>
#include <string>

// The bytes of a kept connection that travel in one message, at most. A
// client that sends more than this ahead of its replies is closed instead.
const size_t kTarnHandoffCarryMax = 64 * 1024;

struct TarnHandoffTurn {
  unsigned char kind = 0;
  bool mayKeep = false;
  std::string carry;  // at most kTarnHandoffCarryMax
};

// A connected pair of local sockets (close-on-exec): [0] for the acceptor,
// [1] for the process it forks. False with errno.
bool TarnHandoffChannel(int ends[2]);

// Sends fd and its turn through the acceptor's end; false with errno (EPIPE
// or ECONNRESET: the process at the other end has gone).
bool TarnHandoffSend(int channel, int fd, const TarnHandoffTurn& turn);

// Waits for the connection at the other end: its descriptor, with its turn in
// *turn, or -1 when the acceptor closed the channel without sending one (it
// is stopping, or the process is no longer wanted) or the read failed.
int TarnHandoffReceive(int channel, TarnHandoffTurn* turn);

// In the request process, after its reply: the connection is kept, and these
// bytes of the next request have arrived. False with errno.
bool TarnHandoffKeep(int channel, const std::string& carry);

// In the acceptor, once the request process has ended: whether it kept the
// connection, with the bytes it left in *carry. Does not wait: a process
// that ended without saying so (it closed the connection, or was killed)
// kept nothing.
bool TarnHandoffKept(int channel, std::string* carry);
