/*
 * Opens the listening socket, takes connections off it and moves bytes over them, so that a slow
 * client cannot hold the caller past a deadline. Deadlines are absolute TarnNowMs() values: the
 * caller computes one and passes it down, and WaitFor turns what is left of it into a poll()
 * timeout. TarnNetAccept reduces a client's address to a 16-byte key, which TarnNetPeerText turns
 * back into text. The closing paths that follow a reply share DropInput and differ in whether they
 * wait for the client. No state is kept between calls.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Waits for events on fd until the deadline: 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, long long deadlineMs) {
  // The time left is worked out again on each pass, so a signal (EINTR) does not restart the wait.
  // A deadline already past gives 0 without a look at fd, even if bytes are waiting.
  while (true) {
    const long long left = deadlineMs - TarnNowMs();
    if (left <= 0) return 0;
    pollfd p = {fd, events, 0};
    // poll() takes an int, so a long wait is cut into slices of at most 1000000 ms; a slice that
    // ends with rc 0 just goes round the loop again.
    const int rc = poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
    // Also reached on a hang-up or socket error, which poll() reports unasked: the caller's next
    // read or send finds out which it was.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// DropInput's deadline for "only what is here already".
const long long kNoWait = -1;

// Reads and drops what the client sends: until it closes or deadlineMs
// passes, or with kNoWait only what has arrived. Bounded in bytes as well as
// time: a client streaming without end gets its reset, just later.
void DropInput(int fd, long long deadlineMs) {
  char sink[16384];
  size_t dropped = 0;
  while (dropped < (8u << 20)) {
    const ssize_t n = deadlineMs == kNoWait ? recv(fd, sink, sizeof sink, MSG_DONTWAIT)
                                            : TarnNetReadUntil(fd, sink, sizeof sink, deadlineMs);
    // Stops alike on end of stream (0), on an error or nothing there (-1) and on kTarnNetTimedOut
    // (-2).
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

int TarnNetListen(const std::string& address, int port, int backlog, std::string* reason) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Checked before the casts to uint16_t below, where 65536 would wrap to 0 and bind to some free
  // port instead of failing.
  if (port < 0 || port > 65535) {
    *reason = "port " + std::to_string(port) + " is out of range";
    return -1;
  }
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    *reason = "listen address " + address + " is not an IPv4 or IPv6 address";
    return -1;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *reason = std::string("socket: ") + strerror(errno);
    return -1;
  }
  const int on = 1;
  // Lets a restarted host bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Each reply goes out in one write and the connection closes right after:
  // Nagle would only delay it. Linux copies the option to every accepted
  // socket, which spares the forking parent one system call per connection.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, backlog) != 0) {
    *reason = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    // Closed only after the reason is built: close() may overwrite the errno that strerror needs.
    close(fd);
    return -1;
  }
  return fd;
}

int TarnNetLocalPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return -1;
}

bool TarnNetHoldUntilData(int listenFd, int seconds) {
  return setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

int TarnNetAccept(int listenFd, TarnPeerKey* peer) {
  // The accepted socket is blocking: the worker waits with poll() against its
  // own deadline. TCP_NODELAY comes from the listening socket.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  // On failure peer stays untouched, and errno is still the one accept4 set.
  if (fd < 0 || peer == nullptr) return fd;
  memset(peer->bytes, 0, sizeof peer->bytes);
  if (storage.ss_family == AF_INET6) {
    memcpy(peer->bytes, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, 16);
  } else if (storage.ss_family == AF_INET) {
    peer->bytes[10] = 0xff;
    peer->bytes[11] = 0xff;
    memcpy(peer->bytes + 12, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, 4);
  }
  return fd;
}

void TarnNetRefuse(int fd, const std::string& reply) {
  DropInput(fd, kNoWait);
  // One attempt: what the send buffer does not take is lost, and the result is ignored because the
  // connection closes either way.
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  close(fd);
}

std::string TarnNetPeerText(const TarnPeerKey& peer) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (memcmp(peer.bytes, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, peer.bytes + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, peer.bytes, text, sizeof text);
  }
  return text;
}

namespace {

std::string AddressText(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::string TarnNetPeerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
  return AddressText(storage);
}

std::string TarnNetLocalAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
  return AddressText(storage);
}

std::string TarnNetHostName() {
  char name[256] = {};
  // The last byte is held back, so that a name cut off at the buffer's end is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

long long TarnNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ssize_t TarnNetReadUntil(int fd, char* buffer, size_t size, long long deadlineMs) {
  while (true) {
    const int ready = WaitFor(fd, POLLIN, deadlineMs);
    if (ready == 0) return kTarnNetTimedOut;
    if (ready < 0) return -1;
    const ssize_t n = read(fd, buffer, size);
    if (n >= 0) return n;
    // EAGAIN after a ready poll() means the wake-up had nothing behind it, so the loop waits again
    // under the same deadline.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

bool TarnNetWriteAll(int fd, const std::string& data, long long deadlineMs) {
  size_t done = 0;
  // Sends first and waits only when the socket's buffer is full, so data that fits goes out even
  // after the deadline. When the result is false, part of data may have been sent already.
  while (done < data.size()) {
    // MSG_NOSIGNAL: a client that went away must not kill the worker with
    // SIGPIPE before it has logged and cleaned up.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd, POLLOUT, deadlineMs) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

void TarnNetCloseGracefully(int fd, long long deadlineMs) {
  // Ending our half first shows the client where the reply stops; a client that then closes ends
  // DropInput before the deadline.
  shutdown(fd, SHUT_WR);
  DropInput(fd, deadlineMs);
  close(fd);
}

void TarnNetCloseAnswered(int fd) {
  shutdown(fd, SHUT_WR);
  DropInput(fd, kNoWait);
  close(fd);
}

void TarnNetClose(int fd) {
  if (fd >= 0) close(fd);
}

bool TarnNetHasInput(int fd) {
  char byte;
  ssize_t n;
  do {
    // MSG_PEEK leaves the byte in the socket, so the next read still gets the request from its
    // start.
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}
