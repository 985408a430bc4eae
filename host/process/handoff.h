// Handing an accepted connection to a request process forked ahead of it:
// the acceptor and that process share a channel that carries one descriptor
// and one byte saying what kind of connection it is.
#pragma once

// A connected pair of local sockets (close-on-exec): [0] for the acceptor,
// [1] for the process it forks. False with errno.
bool TarnHandoffChannel(int ends[2]);

// Sends fd and its kind through the acceptor's end; false with errno (EPIPE
// or ECONNRESET: the process at the other end has gone).
bool TarnHandoffSend(int channel, int fd, unsigned char kind);

// Waits for the connection at the other end: its descriptor, with its kind in
// *kind, or -1 when the acceptor closed the channel without sending one (it
// is stopping, or the process is no longer wanted) or the read failed.
int TarnHandoffReceive(int channel, unsigned char* kind);
