#include "tls_front.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net.h"
#include "supervise.h"
#include "tarn/log.h"
#include "tarn/service_account.h"
#include "tls_front_link.h"

const char kTlsFrontName[] = "tarn-tlsfront";

namespace {

// The descriptors a front is run with.
const int kChannelFd = 3;
const int kTicketKeysFd = 4;

// Plaintext held per direction at most: beyond it the side that sends is
// not read until the other has taken some.
const size_t kBufferMax = 64 * 1024;
const size_t kChunk = 16 * 1024;

const uint64_t kChannelTag = ~0ULL;

struct Connection {
  uint32_t id = 0;
  int client = -1;
  int inner = -1;  // the front's end of the plaintext socket, once relayed
  std::unique_ptr<TarnTlsConnection> tls;
  enum class State { kFirstByte, kHandshake, kRelay } state = State::kFirstByte;
  long long deadlineMs = 0;  // of the first byte and the handshake
  std::string toInner;       // decrypted, not yet taken by the acceptor's side
  std::string toClient;      // to be encrypted
  size_t retrySize = 0;      // a record write that must be called again with these bytes
  bool clientEnded = false;
  bool innerShut = false;  // the client's end told to the acceptor's side
  bool innerEnded = false;
  bool open = false;
};

class Front {
 public:
  Front(TarnTlsHost* host, long long handshakeTimeoutMs)
      : host_(host), handshakeTimeoutMs_(handshakeTimeoutMs), epollFd_(epoll_create1(EPOLL_CLOEXEC)) {}

  int Run() {
    if (epollFd_ < 0 || !Watch(kChannelFd, kChannelTag, EPOLLIN, EPOLL_CTL_ADD)) return 1;
    // Until the acceptor closes the channel, then until its last connection ends.
    while (channelOpen_ || open_ > 0) {
      epoll_event events[64];
      const int count = epoll_wait(epollFd_, events, 64, WaitMs());
      if (count < 0 && errno != EINTR) return 1;
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kChannelTag) {
          TakeConnections();
          continue;
        }
        const size_t slot = static_cast<size_t>(events[i].data.u64 >> 1);
        if (slot < connections_.size() && connections_[slot].open) Step(slot);
      }
      Expire();
    }
    return 0;
  }

 private:
  bool Watch(int fd, uint64_t tag, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(epollFd_, op, fd, &event) == 0;
  }

  int WaitMs() const {
    long long next = -1;
    for (const Connection& c : connections_) {
      if (c.open && c.state != Connection::State::kRelay) next = next < 0 ? c.deadlineMs : std::min(next, c.deadlineMs);
    }
    if (next < 0) return -1;
    return static_cast<int>(std::max(0LL, next - TarnNowMs()));
  }

  void TakeConnections() {
    while (channelOpen_) {
      uint32_t id = 0;
      TarnFrontOutcome outcome;
      int fd = -1;
      const int got = TarnFrontReceive(kChannelFd, &id, &outcome, &fd);
      if (got == 0 && errno == EAGAIN) return;
      if (got <= 0) {
        // The acceptor stops (or is gone): no new connection comes; those
        // it holds end as their other ends close.
        channelOpen_ = false;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, kChannelFd, nullptr);
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0 || outcome != TarnFrontOutcome::kConnection) {
        if (fd >= 0) close(fd);
        continue;
      }
      Open(id, fd);
    }
  }

  void Open(uint32_t id, int fd) {
    size_t slot = 0;
    while (slot < connections_.size() && connections_[slot].open) ++slot;
    if (slot == connections_.size()) connections_.emplace_back();
    Connection& c = connections_[slot];
    c = Connection();
    c.id = id;
    c.client = fd;
    c.open = true;
    c.deadlineMs = TarnNowMs() + handshakeTimeoutMs_;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ++open_;
    if (!Watch(fd, slot << 1, EPOLLIN, EPOLL_CTL_ADD)) End(slot, true);
  }

  // Not yet handed over: the acceptor hears that it ended.
  void End(size_t slot, bool tell) {
    Connection& c = connections_[slot];
    if (tell && c.state != Connection::State::kRelay) {
      static_cast<void>(TarnFrontSend(kChannelFd, c.id, TarnFrontOutcome::kEnded, -1));
    }
    c.tls.reset();
    if (c.client >= 0) close(c.client);  // leaves the epoll set with it
    if (c.inner >= 0) close(c.inner);
    c = Connection();
    --open_;
  }

  void Expire() {
    const long long now = TarnNowMs();
    for (size_t slot = 0; slot < connections_.size(); ++slot) {
      Connection& c = connections_[slot];
      if (c.open && c.state != Connection::State::kRelay && now >= c.deadlineMs) End(slot, true);
    }
  }

  void Step(size_t slot) {
    Connection& c = connections_[slot];
    if (c.state == Connection::State::kFirstByte && !FirstByte(slot)) return;
    if (c.state == Connection::State::kHandshake && !Handshake(slot)) return;
    if (c.state == Connection::State::kRelay) Relay(slot);
  }

  // A TLS record of the handshake protocol begins with 22; an HTTP request
  // with a letter, and goes back untouched to be redirected.
  bool FirstByte(size_t slot) {
    Connection& c = connections_[slot];
    unsigned char first = 0;
    const ssize_t n = recv(c.client, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
      End(slot, true);
      return false;
    }
    if (first != 22) {
      static_cast<void>(TarnFrontSend(kChannelFd, c.id, TarnFrontOutcome::kPlainHttp, c.client));
      c.state = Connection::State::kRelay;  // nothing to tell when it ends here
      End(slot, false);
      return false;
    }
    c.tls.reset(host_->NewConnection(c.client));
    c.state = Connection::State::kHandshake;
    return true;
  }

  bool Handshake(size_t slot) {
    Connection& c = connections_[slot];
    const int step = c.tls->HandshakeStep();
    if (step < 0) {
      End(slot, true);
      return false;
    }
    if (step == 0) {
      Watch(c.client, slot << 1, c.tls->WantsWrite() ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
      return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
      End(slot, true);
      return false;
    }
    const bool sent = TarnFrontSend(kChannelFd, c.id, TarnFrontOutcome::kRelayed, pair[1]);
    close(pair[1]);
    c.inner = pair[0];
    c.state = Connection::State::kRelay;
    // Not handed over, the acceptor is gone; handed over, it sees this end close.
    if (!sent || !Watch(c.inner, slot << 1 | 1, EPOLLIN, EPOLL_CTL_ADD)) {
      End(slot, false);
      return false;
    }
    return true;
  }

  // Moves what can move without waiting, both ways, then waits for what
  // each side is to do next. The acceptor's side closes its end when the
  // connection is done (after a reply with Connection: close, at the idle
  // timeout, or when its request process ended without keeping it): the
  // client then gets close_notify and the end of the connection.
  void Relay(size_t slot) {
    Connection& c = connections_[slot];
    bool moved = true;
    while (moved) {
      moved = false;
      while (!c.clientEnded && c.toInner.size() < kBufferMax) {
        char buffer[kChunk];
        const ssize_t n = c.tls->ReadSome(buffer, sizeof buffer);
        if (n == kTarnTlsAgain) break;
        if (n <= 0) {
          c.clientEnded = true;
          if (n < 0) c.innerEnded = true;  // broken: nothing more goes either way
          break;
        }
        c.toInner.append(buffer, static_cast<size_t>(n));
        moved = true;
      }
      if (!c.toInner.empty() && !c.innerEnded) {
        const ssize_t n = send(c.inner, c.toInner.data(), c.toInner.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.toInner.erase(0, static_cast<size_t>(n));
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          c.innerEnded = true;
        }
      }
      if (c.clientEnded && c.toInner.empty() && !c.innerShut && !c.innerEnded) {
        shutdown(c.inner, SHUT_WR);
        c.innerShut = true;
      }
      while (!c.innerEnded && c.toClient.size() < kBufferMax) {
        char buffer[kChunk];
        const ssize_t n = recv(c.inner, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n <= 0) {
          c.innerEnded = true;
          break;
        }
        c.toClient.append(buffer, static_cast<size_t>(n));
        moved = true;
      }
      while (!c.toClient.empty()) {
        const size_t size = c.retrySize > 0 ? c.retrySize : std::min(c.toClient.size(), kChunk);
        const ssize_t n = c.tls->WriteSome(c.toClient.data(), size);
        if (n == kTarnTlsAgain) {
          c.retrySize = size;
          break;
        }
        c.retrySize = 0;
        if (n < 0) {
          c.toClient.clear();
          c.innerEnded = true;
          c.clientEnded = true;
          break;
        }
        c.toClient.erase(0, static_cast<size_t>(n));
        moved = true;
      }
    }
    if (c.innerEnded && c.toClient.empty()) {
      if (!c.clientEnded) static_cast<void>(c.tls->ShutdownStep());
      End(slot, false);
      return;
    }
    uint32_t clientEvents = 0;
    if (!c.clientEnded && c.toInner.size() < kBufferMax) clientEvents |= EPOLLIN;
    if (!c.toClient.empty()) clientEvents |= EPOLLOUT;
    uint32_t innerEvents = 0;
    if (!c.innerEnded && c.toClient.size() < kBufferMax) innerEvents |= EPOLLIN;
    if (!c.toInner.empty() && !c.innerEnded) innerEvents |= EPOLLOUT;
    Watch(c.client, slot << 1, clientEvents, EPOLL_CTL_MOD);
    Watch(c.inner, slot << 1 | 1, innerEvents, EPOLL_CTL_MOD);
    // Records already decrypted wait in the session, not in the socket.
    if (!c.clientEnded && c.toInner.size() < kBufferMax && c.tls->Pending() > 0) Relay(slot);
  }

  TarnTlsHost* host_;
  long long handshakeTimeoutMs_;
  int epollFd_;
  bool channelOpen_ = true;
  int open_ = 0;
  std::vector<Connection> connections_;
};

bool ParseNumber(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

void TlsFrontExec(const TlsFrontLaunch& launch, int channel) {
  // Into their fixed places, by way of copies above them (either may be at
  // the other's place now); everything else of the acceptor is closed.
  const int channelCopy = fcntl(channel, F_DUPFD, kTicketKeysFd + 1);
  const int ticketsCopy = fcntl(launch.plan.ticketKeysFd, F_DUPFD, kTicketKeysFd + 1);
  if (channelCopy < 0 || ticketsCopy < 0 || dup2(channelCopy, kChannelFd) < 0 || dup2(ticketsCopy, kTicketKeysFd) < 0) {
    return;
  }
  TarnProcCloseDescriptorsFrom(kTicketKeysFd + 1);
  // The account before the new image, while this process still has the
  // capabilities to switch: root's exec would get only what the narrowed
  // bounding set leaves. No byte of a client has been read by then.
  TarnAccount account;
  account.uid = launch.uid;
  account.gid = launch.gid;
  if (!TarnServiceAccountBecome(account)) {
    TarnLog(LOG_ERR, "tarn-webapi: a TLS front cannot become user %u: %m", static_cast<unsigned>(launch.uid));
    return;
  }
  const std::string timeout = std::to_string(launch.handshakeTimeoutMs);
  const std::string uid = std::to_string(launch.uid);
  const std::string gid = std::to_string(launch.gid);
  const char* argv[] = {"tarn-webapi",
                        "tls-front",
                        timeout.c_str(),
                        uid.c_str(),
                        gid.c_str(),
                        launch.plan.certificatePath.c_str(),
                        launch.plan.socketPath.c_str(),
                        nullptr};
  execv("/proc/self/exe", const_cast<char* const*>(argv));
}

int TlsFrontCommand(int argc, char** argv) {
  long long timeoutMs = 0, uid = 0, gid = 0;
  if (argc != 5 || !ParseNumber(argv[0], &timeoutMs) || !ParseNumber(argv[1], &uid) || !ParseNumber(argv[2], &gid) ||
      fcntl(kChannelFd, F_GETFD) < 0 || fcntl(kTicketKeysFd, F_GETFD) < 0) {
    fprintf(stderr, "tarn-webapi tls-front: only an acceptor of tarn-webapi serve starts this\n");
    return 2;
  }
  TarnProcSetName(kTlsFrontName);
  fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
  fcntl(kTicketKeysFd, F_SETFD, FD_CLOEXEC);
  std::string reason;
  const TarnTlsLibrary* library = TarnTlsLoad(&reason);
  TarnTlsFrontPlan plan;
  plan.certificatePath = argv[3];
  plan.socketPath = argv[4];
  plan.ticketKeysFd = kTicketKeysFd;
  std::unique_ptr<TarnTlsHost> host(library != nullptr ? library->openFront(plan, &reason) : nullptr);
  if (!host) {
    TarnLog(LOG_ERR, "tarn-webapi: the TLS front cannot start: %s", reason.c_str());
    return 1;
  }
  // Already the account (TlsFrontExec): this checks it again and makes the
  // new image undumpable, which an exec undoes.
  TarnAccount account;
  account.uid = static_cast<uid_t>(uid);
  account.gid = static_cast<gid_t>(gid);
  if (!TarnServiceAccountBecome(account)) {
    TarnLog(LOG_ERR, "tarn-webapi: the TLS front cannot become user %lld: %m", uid);
    return 1;
  }
  Front front(host.get(), timeoutMs);
  return front.Run();
}
