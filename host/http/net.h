// TCP for the HTTP host: listening, accepting, and reading and writing one
// connection against a deadline. Descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// A listening socket on address:port (port 0: any free port), non-blocking so
// the accept loop can drain it, with TCP_NODELAY for the connections it
// accepts; -1 with the reason.
int TarnNetListen(const std::string& address, int port, int backlog, std::string* reason);

// The port a socket is bound to; -1 when it cannot be read.
int TarnNetLocalPort(int fd);

// Lets the kernel hold each new connection until its client has sent
// something, or until about `seconds` have passed: a client that only
// connects costs no process. False with errno.
bool TarnNetHoldUntilData(int listenFd, int seconds);

// A client's address as a key: IPv6, or IPv4 mapped into IPv6.
struct TarnPeerKey {
  unsigned char bytes[16];
};

// One waiting connection (blocking, TCP_NODELAY), or -1 when none is waiting
// or accept failed; errno tells which (EAGAIN/EWOULDBLOCK: none waiting).
// peer, when given, receives the client's address.
int TarnNetAccept(int listenFd, TarnPeerKey* peer = nullptr);

// Answers a connection with a fixed reply without waiting for anything:
// sends what fits, drops what the client has sent so far (so that closing
// does not reset the reply away) and closes.
void TarnNetRefuse(int fd, const std::string& reply);

// A client's address as text ("127.0.0.1", "::1").
std::string TarnNetPeerText(const TarnPeerKey& peer);

// The peer's address as text ("127.0.0.1", "::1"); "" when unknown.
std::string TarnNetPeerAddress(int fd);
// The address the connection reached on this side, in the same form.
std::string TarnNetLocalAddress(int fd);
// The machine's host name (gethostname); "" when it has none.
std::string TarnNetHostName();

// Milliseconds on the monotonic clock, for deadlines.
long long TarnNowMs();

// Reads what is there, waiting until the deadline (TarnNowMs() value) for
// something to arrive. The count read; 0 at end of stream; kTarnNetTimedOut;
// -1 on an error.
const ssize_t kTarnNetTimedOut = -2;
ssize_t TarnNetReadUntil(int fd, char* buffer, size_t size, long long deadlineMs);

// Writes all of data before the deadline; false when the peer went away or
// the deadline passed.
bool TarnNetWriteAll(int fd, const std::string& data, long long deadlineMs);

// Ends our half of the connection, then reads and drops what the client still
// sends until it closes or the deadline passes, so that closing does not reset
// the connection before the client has read the reply.
void TarnNetCloseGracefully(int fd, long long deadlineMs);
// After a reply to a whole request: ends our half, reads and drops what the
// client sent beyond its request and is here already (a trailing CRLF, more
// than the request said), without waiting, then closes. Closing with those
// bytes unread would reset the connection.
void TarnNetCloseAnswered(int fd);
void TarnNetClose(int fd);

// Whether a connection has bytes to read now, or may have (a wake-up with
// nothing yet); false once the client has closed it or it failed.
bool TarnNetHasInput(int fd);
