/*
 * Packs a connection number and an outcome into one five-byte message, with a descriptor attached
 * when there is one, and unpacks it at the other end of the channel.
 */
#include "tls_front_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "handoff.h"

namespace {

const size_t kMessageSize = 5;  // the number (host order: one machine) and the outcome

}  // namespace

bool TarnFrontSend(int channel, uint32_t id, TarnFrontOutcome outcome, int fd) {
  unsigned char body[kMessageSize];
  memcpy(body, &id, sizeof id);
  body[4] = static_cast<unsigned char>(outcome);
  iovec part{body, sizeof body};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  TarnDescriptorRoom room;
  if (fd >= 0) TarnAttachDescriptor(&message, &room, fd);
  for (;;) {
    if (sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof body)) return true;
    if (errno != EINTR) return false;
  }
}

int TarnFrontReceive(int channel, uint32_t* id, TarnFrontOutcome* outcome, int* fd) {
  // One byte more than a message needs, so an overlong one fails the size check instead of passing
  // as a good one cut short.
  unsigned char body[kMessageSize + 1];
  iovec part{body, sizeof body};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  TarnDescriptorRoom room;
  TarnDescriptorRoomFor(&message, &room);
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  *fd = TarnReceivedDescriptor(message);
  if (got == 0) {
    // Both "nothing waits" and "closed" return 0, so errno is the only thing that tells them
    // apart.
    errno = 0;  // the end, not EAGAIN
    return 0;
  }
  if (got != static_cast<ssize_t>(kMessageSize) || (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) {
    // A descriptor that came with a malformed message is already open in this process, and would
    // leak if it were not closed here.
    if (*fd >= 0) close(*fd);
    *fd = -1;
    errno = EPROTO;
    return -1;
  }
  memcpy(id, body, sizeof *id);
  *outcome = static_cast<TarnFrontOutcome>(body[4]);
  return 1;
}
