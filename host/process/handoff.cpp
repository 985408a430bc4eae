#include "handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Room for one descriptor, aligned as a control message header must be.
union DescriptorRoom {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// The leading bytes of a message: the acceptor's kind and mayKeep, the
// process's keep mark.
const size_t kTurnHead = 2;
const unsigned char kKeptMark = 'K';

bool SendMessage(int channel, msghdr* message, size_t size) {
  for (;;) {
    if (sendmsg(channel, message, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool TarnHandoffChannel(int ends[2]) {
  // Sequenced packets: a message arrives whole, and a closed end reads as
  // the end of the stream rather than as a short message.
  return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
}

bool TarnHandoffSend(int channel, int fd, const TarnHandoffTurn& turn) {
  if (turn.carry.size() > kTarnHandoffCarryMax) {
    errno = EMSGSIZE;
    return false;
  }
  unsigned char head[kTurnHead] = {turn.kind, static_cast<unsigned char>(turn.mayKeep ? 1 : 0)};
  DescriptorRoom room;
  memset(&room, 0, sizeof room);
  iovec parts[2] = {{head, kTurnHead}, {const_cast<char*>(turn.carry.data()), turn.carry.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  message.msg_control = room.bytes;
  message.msg_controllen = sizeof room.bytes;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return SendMessage(channel, &message, kTurnHead + turn.carry.size());
}

int TarnHandoffReceive(int channel, TarnHandoffTurn* turn) {
  DescriptorRoom room;
  std::vector<char> bytes(kTurnHead + kTarnHandoffCarryMax + 1);
  iovec part{bytes.data(), bytes.size()};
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
  const cmsghdr* header = got >= static_cast<ssize_t>(kTurnHead) ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int))) {
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  // A message cut short (more than one descriptor sent, or more bytes than
  // a turn has) is not ours.
  if (fd >= 0 && (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0) {
    turn->kind = static_cast<unsigned char>(bytes[0]);
    turn->mayKeep = bytes[1] == 1;
    turn->carry.assign(bytes.data() + kTurnHead, static_cast<size_t>(got) - kTurnHead);
    return fd;
  }
  if (fd >= 0) close(fd);
  if (got == 0) errno = 0;
  return -1;
}

bool TarnHandoffKeep(int channel, const std::string& carry) {
  if (carry.size() > kTarnHandoffCarryMax) {
    errno = EMSGSIZE;
    return false;
  }
  unsigned char mark = kKeptMark;
  iovec parts[2] = {{&mark, 1}, {const_cast<char*>(carry.data()), carry.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return SendMessage(channel, &message, 1 + carry.size());
}

bool TarnHandoffKept(int channel, std::string* carry) {
  std::vector<char> bytes(1 + kTarnHandoffCarryMax + 1);
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 1 || static_cast<unsigned char>(bytes[0]) != kKeptMark || (message.msg_flags & MSG_TRUNC) != 0) {
    return false;
  }
  carry->assign(bytes.data() + 1, static_cast<size_t>(got) - 1);
  return true;
}
