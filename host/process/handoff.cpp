#include "handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Room for one descriptor, aligned as a control message header must be.
union DescriptorRoom {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

}  // namespace

bool TarnHandoffChannel(int ends[2]) {
  // Sequenced packets: a message arrives whole, and a closed end reads as
  // the end of the stream rather than as a short message.
  return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
}

bool TarnHandoffSend(int channel, int fd, unsigned char kind) {
  DescriptorRoom room;
  memset(&room, 0, sizeof room);
  iovec part{&kind, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room.bytes;
  message.msg_controllen = sizeof room.bytes;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    if (sendmsg(channel, &message, MSG_NOSIGNAL) == 1) return true;
    if (errno != EINTR) return false;
  }
}

int TarnHandoffReceive(int channel, unsigned char* kind) {
  DescriptorRoom room;
  iovec part{kind, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room.bytes;
  message.msg_controllen = sizeof room.bytes;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int fd = -1;
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int))) {
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  // A message cut short (more than one descriptor sent) is not ours.
  if (fd >= 0 && (message.msg_flags & MSG_CTRUNC) == 0) return fd;
  if (fd >= 0) close(fd);
  if (got == 0) errno = 0;
  return -1;
}
