#include "handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The leading bytes of a message: the acceptor's kind, mayKeep, the
// origin's TLS flag, its port (big-endian) and the lengths of its two
// addresses, which follow before the carried bytes; the process's keep mark.
const size_t kTurnHead = 7;
const unsigned char kKeptMark = 'K';

bool SendMessage(int channel, msghdr* message, size_t size) {
  for (;;) {
    if (sendmsg(channel, message, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void TarnDescriptorRoomFor(msghdr* message, TarnDescriptorRoom* room) {
  memset(room, 0, sizeof *room);
  message->msg_control = room->bytes;
  message->msg_controllen = sizeof room->bytes;
}

void TarnAttachDescriptor(msghdr* message, TarnDescriptorRoom* room, int fd) {
  TarnDescriptorRoomFor(message, room);
  cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
}

int TarnReceivedDescriptor(const msghdr& message) {
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  int fd = -1;
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int))) {
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  return fd;
}

bool TarnHandoffChannel(int ends[2]) {
  // Sequenced packets: a message arrives whole, and a closed end reads as
  // the end of the stream rather than as a short message.
  return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
}

bool TarnHandoffSend(int channel, int fd, const TarnHandoffTurn& turn) {
  const TarnConnectionOrigin& origin = turn.origin;
  if (turn.carry.size() > kTarnHandoffCarryMax || origin.peerAddress.size() > kTarnOriginAddressMax ||
      origin.localAddress.size() > kTarnOriginAddressMax || origin.localPort < 0 || origin.localPort > 65535) {
    errno = EMSGSIZE;
    return false;
  }
  unsigned char head[kTurnHead] = {turn.kind,
                                   static_cast<unsigned char>(turn.mayKeep ? 1 : 0),
                                   static_cast<unsigned char>(origin.overTls ? 1 : 0),
                                   static_cast<unsigned char>(origin.localPort >> 8),
                                   static_cast<unsigned char>(origin.localPort & 0xff),
                                   static_cast<unsigned char>(origin.peerAddress.size()),
                                   static_cast<unsigned char>(origin.localAddress.size())};
  iovec parts[4] = {{head, kTurnHead},
                    {const_cast<char*>(origin.peerAddress.data()), origin.peerAddress.size()},
                    {const_cast<char*>(origin.localAddress.data()), origin.localAddress.size()},
                    {const_cast<char*>(turn.carry.data()), turn.carry.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 4;
  TarnDescriptorRoom room;
  TarnAttachDescriptor(&message, &room, fd);
  return SendMessage(channel, &message,
                     kTurnHead + origin.peerAddress.size() + origin.localAddress.size() + turn.carry.size());
}

int TarnHandoffReceive(int channel, TarnHandoffTurn* turn) {
  std::vector<char> bytes(kTurnHead + 2 * kTarnOriginAddressMax + kTarnHandoffCarryMax + 1);
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  TarnDescriptorRoom room;
  TarnDescriptorRoomFor(&message, &room);
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int fd = got > 0 ? TarnReceivedDescriptor(message) : -1;
  if (got < static_cast<ssize_t>(kTurnHead) && fd >= 0) {
    close(fd);
    fd = -1;
  }
  // A message cut short (more than one descriptor sent, or more bytes than
  // a turn has) is not ours.
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t peerSize = head[5];
  const size_t localSize = head[6];
  const size_t addresses = peerSize + localSize;
  const size_t carrySize = static_cast<size_t>(std::max<ssize_t>(got, 0)) - kTurnHead - addresses;
  if (fd >= 0 && (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0 &&
      static_cast<size_t>(got) >= kTurnHead + addresses && carrySize <= kTarnHandoffCarryMax) {
    turn->kind = head[0];
    turn->mayKeep = head[1] == 1;
    turn->origin.overTls = head[2] == 1;
    turn->origin.localPort = head[3] << 8 | head[4];
    const char* at = bytes.data() + kTurnHead;
    turn->origin.peerAddress.assign(at, peerSize);
    turn->origin.localAddress.assign(at + peerSize, localSize);
    turn->carry.assign(at + addresses, carrySize);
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
