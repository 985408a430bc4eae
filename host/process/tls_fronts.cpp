/*
 * Starts TLS front processes, passes client sockets to them over socket pairs and gathers their
 * answers. Hand sends to the one front marked current and starts it on demand; Take reads what the
 * channels hold and drops fronts that have ended. Renew only clears the mark, so an older front
 * stays in the list and in the epoll set until its channel ends. A channel's descriptor number
 * serves as the front's identity towards the caller.
 */
#include "tls_fronts.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net.h"
#include "supervise.h"
#include "tarn/log.h"

namespace {
// After a front that could not start, new HTTPS connections are closed
// until this much later rather than a start tried for each.
const long long kStartRetryMs = 1000;
}  // namespace

TlsFronts::TlsFronts(const TlsFrontLaunch* launch) : launch_(launch) {
  if (launch_ != nullptr) epollFd_ = epoll_create1(EPOLL_CLOEXEC);
}

TlsFronts::~TlsFronts() {
  LetGoAll();
  TarnNetClose(epollFd_);
}

bool TlsFronts::Start() {
  if (TarnNowMs() < nextStartMs_) return false;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    TarnLog(LOG_ERR, "tarn-webapi: cannot make a channel to a TLS front: %m");
    // A failure at 5000 ms makes Start return false at once until 6000 ms.
    nextStartMs_ = TarnNowMs() + kStartRetryMs;
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    TlsFrontExec(*launch_, ends[1]);
    // Reached only if the exec call returns; _exit keeps the child from running the exit handlers
    // it inherited from the acceptor.
    _exit(127);
  }
  // The parent must drop its copy of the child's end, or the channel would never report that the
  // front has ended.
  TarnNetClose(ends[1]);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = ends[0];
  if (pid < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, ends[0], &event) != 0) {
    TarnLog(LOG_ERR, "tarn-webapi: cannot start a TLS front: %m");
    if (pid > 0) kill(pid, SIGKILL);
    TarnNetClose(ends[0]);
    nextStartMs_ = TarnNowMs() + kStartRetryMs;
    return false;
  }
  fronts_.push_back({pid, ends[0], true});
  return true;
}

int TlsFronts::Hand(uint32_t id, int fd) {
  if (launch_ == nullptr) return -1;
  // Twice at most: a current front that has just ended is replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An index equal to the size means that no front is current.
    size_t index = fronts_.size();
    for (size_t i = 0; i < fronts_.size(); ++i) {
      if (fronts_[i].current) index = i;
    }
    if (index == fronts_.size()) {
      if (!Start()) return -1;
      index = fronts_.size() - 1;
    }
    if (TarnFrontSend(fronts_[index].channel, id, TarnFrontOutcome::kConnection, fd)) return fronts_[index].channel;
    fronts_[index].current = false;  // gone: its end shows in Take
  }
  return -1;
}

void TlsFronts::Take(std::vector<Answer>* answers, std::vector<int>* ended) {
  answers->clear();
  ended->clear();
  if (epollFd_ < 0) return;
  epoll_event events[16];
  // The set is level-triggered, so channels beyond these 16 are reported by the next call.
  const int count = epoll_wait(epollFd_, events, 16, 0);
  for (int i = 0; i < count; ++i) {
    const int channel = events[i].data.fd;
    // Drains the channel, so answers sent before a front ended are delivered ahead of its end.
    while (true) {
      Answer answer{channel, 0, TarnFrontOutcome::kEnded, -1};
      const int got = TarnFrontReceive(channel, &answer.id, &answer.outcome, &answer.fd);
      if (got > 0) {
        answers->push_back(answer);
        continue;
      }
      if (got == 0 && errno == EAGAIN) break;
      // Ended (or speaking nonsense, which is ended too).
      if (answer.fd >= 0) TarnNetClose(answer.fd);
      for (size_t f = 0; f < fronts_.size(); ++f) {
        if (fronts_[f].channel == channel) {
          if (fronts_[f].current) TarnLog(LOG_ERR, "tarn-webapi: a TLS front ended; starting another");
          Forget(f);
          break;
        }
      }
      ended->push_back(channel);
      break;
    }
  }
}

void TlsFronts::Forget(size_t index) {
  // Taken out by hand: a process forked meanwhile may hold a copy of the channel, and closing ours
  // alone would then leave the entry in the set.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fronts_[index].channel, nullptr);
  TarnNetClose(fronts_[index].channel);
  fronts_.erase(fronts_.begin() + static_cast<long>(index));
}

void TlsFronts::Renew() {
  for (Process& front : fronts_) {
    // It reads the end of its channel, and answers still on its way.
    if (front.current) shutdown(front.channel, SHUT_WR);
    front.current = false;
  }
}

void TlsFronts::LetGoAll() {
  while (!fronts_.empty()) Forget(fronts_.size() - 1);
}

// Only closes descriptors: the epoll set is shared with the acceptor, so removing entries here
// would remove them there too.
void TlsFronts::CloseInChild() const {
  for (const Process& front : fronts_) TarnNetClose(front.channel);
  TarnNetClose(epollFd_);
}
