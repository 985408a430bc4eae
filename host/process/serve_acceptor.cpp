#include "serve_acceptor.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "handoff.h"
#include "host_errors.h"
#include "http_reply.h"
#include "net.h"
#include "supervise.h"
#include "tarn/log.h"
#include "tarn/users.h"

namespace {

// The name of a request process while it waits for its connection; once it
// has one, it takes back the acceptor's.
const char kWaitingName[] = "tarn-waiting";

// After a failed fork ahead, connections are forked for until this much
// later, rather than the acceptor trying (and logging) again at every wake.
const long long kForkAheadRetryMs = 1000;

// An acceptor with this many request processes running or more forks each
// one for its connection instead of waking one that waits. On a busy
// machine the kernel places a new process on the least loaded processor,
// while a woken one is put where it slept or beside its waker, often behind
// a running request: with a process waiting for every connection, the p99 at
// 16 connections was 7.3 ms against 3.5 ms (bench/http/README.md).
const int kForkAheadBelow = 2;

// Refusals are logged at most this often, as one line with their count.
const long long kRefusalLogIntervalMs = 10000;

class Acceptor {
 public:
  Acceptor(const AcceptorPlan& plan, const ServeContext& context)
      : plan_(plan), context_(context), wait_(plan.signalFd, children_.fd(), plan.listenFd, plan.redirectFd) {
    HttpReply refusal = HostErrorHttpReply(
        kHostTooManyFromAddress,
        "this address has " + std::to_string(context.settings->maxPerAddress) + " requests running (max_per_address)");
    refusal.headers.push_back("Retry-After: 1");
    refusal_ = SerializeHttpReply(refusal);
  }

  bool Ready() const { return children_.ok() && wait_.ok(); }

  void Run() {
    ForkSpare();
    while (!(stopping_ && children_.running() == 0)) {
      const bool canAccept = !stopping_ && children_.running() < plan_.maxChildren;
      bool readable[TarnAcceptorWait::kCount];
      if (wait_.Wait(canAccept, readable, children_.endedUnreported() ? 0 : RefusalLogWaitMs()) < 0) {
        TarnSleepMs(10);  // out of memory for the epoll set: do not spin
      }
      if (readable[0] && TarnStopRequested(plan_.signalFd) && !stopping_) StopAccepting();
      if (readable[1] || children_.endedUnreported()) CollectEnded();
      if (readable[2] && !stopping_) AcceptWaiting(plan_.listenFd, plan_.listenKind);
      if (readable[3] && !stopping_) AcceptWaiting(plan_.redirectFd, ConnectionKind::kRedirect);
      // The next connection's process, forked while none is waiting.
      if (!stopping_ && ForksAhead() && TarnNowMs() >= forkAheadRetryMs_) ForkSpare();
      LogRefusals(false);
    }
    LogRefusals(true);
  }

 private:
  void StopAccepting() {
    stopping_ = true;
    DropSpare();
    wait_.StopListening();
    TarnNetClose(plan_.listenFd);
    TarnNetClose(plan_.redirectFd);
    TarnLog(LOG_INFO, "tarn-webapi: stopping; %d requests still running", children_.running());
  }

  void CollectEnded() {
    ended_.clear();
    children_.CollectEnded(&ended_);
    for (int slot : ended_) plan_.perAddress->Release(plan_.index, slot);
  }

  void AcceptWaiting(int listenFd, ConnectionKind kind) {
    while (children_.running() < plan_.maxChildren) {
      TarnPeerKey peer{};
      const int fd = TarnNetAccept(listenFd, &peer);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          TarnLog(LOG_ERR, "tarn-webapi: accept: %m");
          TarnSleepMs(10);  // out of descriptors or memory: do not spin
        }
        return;
      }
      const int slot = plan_.perAddress->TryAdd(plan_.index, peer, context_.settings->maxPerAddress);
      if (slot < 0) {
        // Answered here, without a process: that is what the cap saves.
        TarnNetRefuse(fd, refusal_);
        Refused(peer);
        continue;
      }
      // A renewed certificate is served from the next request process on;
      // the one forked ahead has the chain before.
      if (context_.tls != nullptr && context_.tls->ReloadIfChanged()) DropSpare();
      const pid_t pid = StartRequestProcess(fd, kind);
      TarnNetClose(fd);
      if (pid < 0) {
        plan_.perAddress->Release(plan_.index, slot);
        return;
      }
      if (!children_.Add(pid, slot)) {
        // Uncounted, it could take the host past its cap.
        TarnLog(LOG_ERR, "tarn-webapi: cannot watch request process %d (%m); stopping it", static_cast<int>(pid));
        kill(pid, SIGKILL);
        plan_.perAddress->Release(plan_.index, slot);
      }
    }
  }

  // A request process is forked ahead of its connection and waits for it, so
  // that the fork is done by the time a client connects rather than after.
  // It is the process of that one connection and no other, as one forked
  // once the connection came is; with no connection it ends when its
  // channel closes.
  void ForkSpare() {
    if (spare_.channel >= 0) return;
    int ends[2];
    if (!TarnHandoffChannel(ends)) {
      TarnLog(LOG_ERR, "tarn-webapi: cannot make a channel to a request process: %m");
      forkAheadRetryMs_ = TarnNowMs() + kForkAheadRetryMs;
      return;
    }
    const pid_t pid = TarnProcForkWorker();
    if (pid == 0) {
      TarnNetClose(ends[0]);
      // Told apart from the processes serving a connection in ps.
      const std::string servingName = TarnProcName();
      TarnProcSetName(kWaitingName);
      CloseAcceptorDescriptors();
      unsigned char kind = 0;
      const int fd = TarnHandoffReceive(ends[1], &kind);
      TarnNetClose(ends[1]);
      if (fd < 0 || kind > static_cast<unsigned char>(ConnectionKind::kRedirect)) _exit(0);
      TarnProcSetName(servingName.c_str());
      Serve(fd, static_cast<ConnectionKind>(kind));
    }
    TarnNetClose(ends[1]);
    if (pid < 0) {
      TarnNetClose(ends[0]);
      TarnLog(LOG_ERR, "tarn-webapi: fork: %m");
      forkAheadRetryMs_ = TarnNowMs() + kForkAheadRetryMs;
      return;
    }
    spare_.pid = pid;
    spare_.channel = ends[0];
  }

  // Whether the next connection is to find its process waiting. Below the
  // share only, so that the waiting process counts within max_children.
  bool ForksAhead() const { return children_.running() < std::min(plan_.maxChildren, kForkAheadBelow); }

  // The waiting process, if any, ends without a connection.
  void DropSpare() {
    if (spare_.channel >= 0) TarnNetClose(spare_.channel);
    spare_ = Spare();
  }

  // The request process of the connection: the one waiting, or one forked
  // for it when none waits (the connections before took it, or it was
  // killed) or others are running. Its id, or -1.
  pid_t StartRequestProcess(int fd, ConnectionKind kind) {
    if (spare_.channel >= 0 && ForksAhead()) {
      const Spare spare = spare_;
      const bool sent = TarnHandoffSend(spare.channel, fd, static_cast<unsigned char>(kind));
      if (!sent) {
        TarnLog(LOG_WARNING, "tarn-webapi: request process %d waits no more (%m)", static_cast<int>(spare.pid));
      }
      DropSpare();  // one connection per process
      if (sent) return spare.pid;
    }
    const pid_t pid = TarnProcForkWorker();
    if (pid == 0) {
      CloseAcceptorDescriptors();
      Serve(fd, kind);
    }
    if (pid < 0) TarnLog(LOG_ERR, "tarn-webapi: fork: %m");
    return pid;
  }

  // In a request process: what only the acceptor uses. No process waits
  // when one is forked for its connection (the waiting one is used first);
  // were one to, a copy of its channel held here would keep it waiting
  // after the acceptor let go.
  void CloseAcceptorDescriptors() {
    if (spare_.channel >= 0) TarnNetClose(spare_.channel);
    TarnNetClose(plan_.listenFd);
    TarnNetClose(plan_.redirectFd);
    TarnNetClose(plan_.signalFd);
    TarnNetClose(children_.fd());
    TarnNetClose(wait_.fd());
  }

  [[noreturn]] void Serve(int fd, ConnectionKind kind) {
    TarnUsersRememberLookups();
    ServeConnection(fd, context_, kind);
    fflush(nullptr);
    _exit(0);
  }

  // The first refusal is logged at once; those that follow within the
  // interval are counted and logged as one line when it ends, however many
  // connections a client opens.
  void Refused(const TarnPeerKey& peer) {
    if (refusalIntervalEndMs_ >= 0) {
      ++refusedMore_;
      return;
    }
    TarnLog(LOG_WARNING, "tarn-webapi: refused a connection from %s: it had max_per_address = %d requests running",
            TarnNetPeerText(peer).c_str(), context_.settings->maxPerAddress);
    refusalIntervalEndMs_ = TarnNowMs() + kRefusalLogIntervalMs;
  }

  int RefusalLogWaitMs() const {
    if (refusalIntervalEndMs_ < 0) return -1;
    return static_cast<int>(std::max(0LL, refusalIntervalEndMs_ - TarnNowMs()));
  }

  void LogRefusals(bool now) {
    if (refusalIntervalEndMs_ < 0 || (!now && RefusalLogWaitMs() > 0)) return;
    if (refusedMore_ > 0) {
      TarnLog(LOG_WARNING, "tarn-webapi: refused %d more connections at max_per_address = %d", refusedMore_,
              context_.settings->maxPerAddress);
    }
    refusedMore_ = 0;
    refusalIntervalEndMs_ = -1;
  }

  const AcceptorPlan plan_;
  const ServeContext& context_;
  std::string refusal_;
  bool stopping_ = false;
  TarnChildWatch children_;  // before wait_, which watches its descriptor
  TarnAcceptorWait wait_;
  struct Spare {
    pid_t pid = -1;
    int channel = -1;  // the acceptor's end; -1: none waits
  } spare_;
  long long forkAheadRetryMs_ = 0;  // TarnNowMs() before which no fork ahead is tried
  std::vector<int> ended_;
  long long refusalIntervalEndMs_ = -1;  // -1: no refusal logged lately
  int refusedMore_ = 0;
};

}  // namespace

void RunAcceptor(const AcceptorPlan& plan, const ServeContext& context) {
  Acceptor acceptor(plan, context);
  if (!acceptor.Ready()) {
    TarnLog(LOG_ERR, "tarn-webapi: acceptor %d cannot watch request processes: %m", plan.index);
    return;
  }
  acceptor.Run();
}
