// Handing an accepted connection to a request process forked ahead of it,
// and the connection back: the acceptor and that process share a channel.
// The acceptor sends the connection's descriptor with what kind it is,
// whether it may be kept and the bytes read of it already; the process,
// when it keeps the connection, answers with the bytes it read beyond its
// request, and the acceptor reads that once the process has ended.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

// Room for one descriptor in a message's control part, aligned as a
// control message header must be.
union TarnDescriptorRoom {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// Puts fd into message's control part (in room), for sendmsg.
void TarnAttachDescriptor(msghdr* message, TarnDescriptorRoom* room, int fd);
// The one descriptor a received message carries, or -1. For recvmsg, the
// room goes in first with TarnDescriptorRoomFor.
int TarnReceivedDescriptor(const msghdr& message);
void TarnDescriptorRoomFor(msghdr* message, TarnDescriptorRoom* room);

// The bytes of a kept connection that travel in one message, at most. A
// client that sends more than this ahead of its replies is closed instead.
const size_t kTarnHandoffCarryMax = 64 * 1024;

// Where a connection comes from when the descriptor handed over is not the
// client's own socket but a local one from a process that relays the
// client's bytes: the client's address, the address and port it reached,
// and whether it spoke TLS there. Empty addresses: the descriptor's own.
struct TarnConnectionOrigin {
  bool overTls = false;
  std::string peerAddress;   // at most kTarnOriginAddressMax bytes
  std::string localAddress;  // likewise
  int localPort = 0;
};

// An address's text, at most (an IPv6 address with its zone fits).
const size_t kTarnOriginAddressMax = 255;

struct TarnHandoffTurn {
  unsigned char kind = 0;
  bool mayKeep = false;
  TarnConnectionOrigin origin;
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
