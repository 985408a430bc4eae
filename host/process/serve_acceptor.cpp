#include "serve_acceptor.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "handoff.h"
#include "host_errors.h"
#include "http_reply.h"
#include "kept_connections.h"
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

// Request processes an acceptor keeps forked ahead, waiting, within its
// share of max_children: a connection, and the next request of a kept one,
// is handed to one that waits, and the acceptor forks the next one after
// the handing over, off that request's path. A connection finds none only
// when more arrive at once than wait; it then gets one forked for it.
const int kSparesWaiting = 4;

// Refusals are logged at most this often, as one line with their count.
const long long kRefusalLogIntervalMs = 10000;

class Acceptor {
 public:
  Acceptor(const AcceptorPlan& plan, const ServeContext& context)
      : plan_(plan),
        context_(context),
        wait_(plan.signalFd, children_.fd(), plan.listenFd, plan.redirectFd, kept_.fd()) {
    HttpReply refusal = HostErrorHttpReply(
        kHostTooManyFromAddress,
        "this address has " + std::to_string(context.settings->maxPerAddress) + " requests running (max_per_address)");
    refusal.headers.push_back("Retry-After: 1");
    refusal_ = SerializeHttpReply(refusal);
  }

  bool Ready() const { return children_.ok() && wait_.ok() && kept_.ok(); }

  void Run() {
    ForkSpares();
    while (!(stopping_ && children_.running() == 0)) {
      const bool canServe = !stopping_ && children_.running() < plan_.maxChildren;
      // Connections with a request waiting go before new ones.
      const bool canAccept = canServe && waiting_.empty();
      bool readable[TarnAcceptorWait::kCount];
      if (wait_.Wait(canAccept, readable, WaitMs(canServe)) < 0) {
        TarnSleepMs(10);  // out of memory for the epoll set: do not spin
      }
      if (readable[0] && TarnStopRequested(plan_.signalFd) && !stopping_) StopAccepting();
      if (readable[1] || children_.endedUnreported()) CollectEnded();
      if (readable[4]) TakeReadable();
      TakeAnswered();
      CloseIdle();
      ServeWaiting();
      if (readable[2] && !stopping_) AcceptWaiting(plan_.listenFd, plan_.listenKind);
      if (readable[3] && !stopping_) AcceptWaiting(plan_.redirectFd, ConnectionKind::kRedirect);
      // The next connections' processes, forked after the handing over.
      if (!stopping_ && TarnNowMs() >= forkAheadRetryMs_) ForkSpares();
      LogRefusals(false);
    }
    LogRefusals(true);
  }

 private:
  int WaitMs(bool canServe) const {
    if (children_.endedUnreported() || (canServe && !waiting_.empty())) return 0;
    const int refusal = RefusalLogWaitMs();
    const int idle = kept_.NextDeadlineWaitMs(TarnNowMs());
    if (refusal < 0) return idle;
    return idle < 0 ? refusal : std::min(refusal, idle);
  }

  void StopAccepting() {
    stopping_ = true;
    DropSpares();
    wait_.StopListening();
    TarnNetClose(plan_.listenFd);
    TarnNetClose(plan_.redirectFd);
    // Idle ones are closed; those being served close after their reply.
    for (int id : kept_.Open()) {
      if (kept_.at(id).channel < 0) CloseConnection(id);
    }
    waiting_.clear();
    TarnLog(LOG_INFO, "tarn-webapi: stopping; %d requests still running", children_.running());
  }

  // Request processes that have ended. One that had said it kept its
  // connection let go of it then; one that had not, had its connection yet.
  void CollectEnded() {
    ended_.clear();
    children_.CollectEnded(&ended_);
    for (int turn : ended_) {
      const int id = turns_[static_cast<size_t>(turn)];
      turns_[static_cast<size_t>(turn)] = -1;
      freeTurns_.push_back(turn);
      if (id < 0) continue;
      kept_.at(id).turn = -1;
      std::string carry;
      const int channel = kept_.at(id).channel;
      FinishTurn(id, channel >= 0 && TarnHandoffKept(channel, &carry), &carry);
    }
  }

  // Channels with a word from their request process: the connection is
  // handed back at once, while that process still ends (its exit and what
  // it frees need not hold up the connection's next request). A channel
  // that closed without one is left for the process's end.
  void TakeAnswered() {
    for (int id : answered_) {
      KeptConnection& connection = kept_.at(id);
      std::string carry;
      if (connection.channel < 0 || !TarnHandoffKept(connection.channel, &carry)) continue;
      if (connection.turn >= 0) turns_[static_cast<size_t>(connection.turn)] = -1;
      connection.turn = -1;
      FinishTurn(id, true, &carry);
    }
    answered_.clear();
  }

  // The request process of connection id has answered and let go of it: the
  // connection is kept, when it said so, for the next request, else closed.
  void FinishTurn(int id, bool kept, std::string* carry) {
    KeptConnection& connection = kept_.at(id);
    kept_.UnwatchChannel(id);
    TarnNetClose(connection.channel);
    connection.channel = -1;
    // max_per_address counts running requests: an idle connection holds none.
    plan_.perAddress->Release(plan_.index, connection.slot);
    connection.slot = -1;
    if (!kept || stopping_) {
      CloseConnection(id);
      return;
    }
    ++connection.served;
    connection.carry.swap(*carry);
    // Pipelined: the next request has begun to arrive already.
    if (!connection.carry.empty()) {
      waiting_.push_back(id);
      return;
    }
    if (!kept_.Park(id, TarnNowMs() + context_.settings->keepaliveTimeoutMs)) {
      TarnLog(LOG_ERR, "tarn-webapi: cannot watch a kept connection: %m");
      CloseConnection(id);
    }
  }

  // Parked connections with something to read: the next request, or the
  // client's end of the connection, which needs no process.
  void TakeReadable() {
    kept_.TakeReadable(&ids_, &answered_);
    for (int id : ids_) {
      if (TarnNetHasInput(kept_.at(id).fd)) {
        waiting_.push_back(id);
      } else {
        CloseConnection(id);
      }
    }
  }

  // A kept connection idle for keepalive_timeout is closed without a reply:
  // the client has had every reply it asked for.
  void CloseIdle() {
    kept_.TakeExpired(TarnNowMs(), &ids_);
    for (int id : ids_) CloseConnection(id);
  }

  void ServeWaiting() {
    while (!stopping_ && !waiting_.empty() && children_.running() < plan_.maxChildren) {
      const int id = waiting_.front();
      waiting_.pop_front();
      StartTurn(id);
    }
  }

  void CloseConnection(int id) {
    if (kept_.at(id).slot >= 0) plan_.perAddress->Release(plan_.index, kept_.at(id).slot);
    kept_.Close(id);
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
      if (context_.tls != nullptr && context_.tls->ReloadIfChanged()) DropSpares();
      if (!StartTurn(kept_.Open(fd, peer, slot, kind))) return;
    }
  }

  // Whether the request about to be served may leave its connection open:
  // plain HTTP only, below the cap of requests, and while this acceptor
  // holds fewer idle connections than its share of keepalive_connections.
  bool MayKeep(const KeptConnection& connection) const {
    const ServeSettings& settings = *context_.settings;
    return !stopping_ && settings.keepaliveTimeoutMs > 0 && connection.kind == ConnectionKind::kPlain &&
           connection.served + 1 < settings.keepaliveRequests && kept_.parked() < plan_.maxKept;
  }

  // Hands the next request of connection id to a request process; false
  // (the connection closed) when none could be started.
  bool StartTurn(int id) {
    KeptConnection& connection = kept_.at(id);
    if (connection.slot < 0) {
      // The next request of a kept connection counts for its address as a
      // new connection's does, and is refused the same way.
      connection.slot = plan_.perAddress->TryAdd(plan_.index, connection.peer, context_.settings->maxPerAddress);
      if (connection.slot < 0) {
        // On a copy: the entry closes its own descriptor.
        TarnNetRefuse(dup(connection.fd), refusal_);
        Refused(connection.peer);
        kept_.Close(id);
        return true;
      }
    }
    TarnHandoffTurn turn;
    turn.kind = static_cast<unsigned char>(connection.kind);
    turn.mayKeep = MayKeep(connection);
    turn.carry.swap(connection.carry);
    const pid_t pid = StartRequestProcess(id, turn);
    if (pid < 0) {
      CloseConnection(id);
      return false;
    }
    const int turnId = NewTurn(id);
    if (!children_.Add(pid, turnId)) {
      // Uncounted, it could take the host past its cap.
      TarnLog(LOG_ERR, "tarn-webapi: cannot watch request process %d (%m); stopping it", static_cast<int>(pid));
      kill(pid, SIGKILL);
      turns_[static_cast<size_t>(turnId)] = -1;
      freeTurns_.push_back(turnId);
      CloseConnection(id);
      return false;
    }
    connection.turn = turnId;
    // Without the watch its word is read once it has ended, as a
    // connection that is not kept always is.
    if (turn.mayKeep) static_cast<void>(kept_.WatchChannel(id));
    return true;
  }

  // A record of the request process serving connection id, the tag of its
  // process descriptor; it outlives the connection's turn when the process
  // hands the connection back before it ends.
  int NewTurn(int id) {
    if (freeTurns_.empty()) {
      turns_.push_back(id);
      return static_cast<int>(turns_.size() - 1);
    }
    const int turn = freeTurns_.back();
    freeTurns_.pop_back();
    turns_[static_cast<size_t>(turn)] = id;
    return turn;
  }

  // A request process is forked ahead of its connection and waits for it, so
  // that the fork is done by the time a client connects rather than after.
  // It is the process of that one request and no other, as one forked once
  // the request came is; with no connection it ends when its channel closes.
  void ForkSpares() {
    while (static_cast<int>(spares_.size()) < SparesWanted() && ForkSpare()) {
    }
  }

  bool ForkSpare() {
    int ends[2];
    if (!TarnHandoffChannel(ends)) {
      TarnLog(LOG_ERR, "tarn-webapi: cannot make a channel to a request process: %m");
      forkAheadRetryMs_ = TarnNowMs() + kForkAheadRetryMs;
      return false;
    }
    const pid_t pid = TarnProcForkWorker();
    if (pid == 0) {
      TarnNetClose(ends[0]);
      // Told apart from the processes serving a connection in ps.
      const std::string servingName = TarnProcName();
      TarnProcSetName(kWaitingName);
      CloseAcceptorDescriptors(-1);
      TarnHandoffTurn turn;
      const int fd = TarnHandoffReceive(ends[1], &turn);
      if (fd < 0 || turn.kind > static_cast<unsigned char>(ConnectionKind::kRedirect)) _exit(0);
      TarnProcSetName(servingName.c_str());
      Serve(fd, ends[1], std::move(turn));
    }
    TarnNetClose(ends[1]);
    if (pid < 0) {
      TarnNetClose(ends[0]);
      TarnLog(LOG_ERR, "tarn-webapi: fork: %m");
      forkAheadRetryMs_ = TarnNowMs() + kForkAheadRetryMs;
      return false;
    }
    spares_.push_back({pid, ends[0]});
    return true;
  }

  // How many are to wait: within the share, so that those waiting count
  // within max_children with those running.
  int SparesWanted() const { return std::max(0, std::min(kSparesWaiting, plan_.maxChildren - children_.running())); }

  // The waiting processes end without a connection.
  void DropSpares() {
    for (const Spare& spare : spares_) TarnNetClose(spare.channel);
    spares_.clear();
  }

  // The request process of the connection's next request: one waiting, or
  // one forked for it when none waits (the connections before took them, or
  // they were killed). Its id, or -1. The channel to it becomes the
  // connection's.
  pid_t StartRequestProcess(int id, const TarnHandoffTurn& turn) {
    KeptConnection& connection = kept_.at(id);
    while (!spares_.empty()) {
      // The one forked first: it has had the longest to settle.
      const Spare spare = spares_.front();
      spares_.pop_front();  // one request per process
      if (TarnHandoffSend(spare.channel, connection.fd, turn)) {
        connection.channel = spare.channel;
        return spare.pid;
      }
      TarnLog(LOG_WARNING, "tarn-webapi: request process %d waits no more (%m)", static_cast<int>(spare.pid));
      TarnNetClose(spare.channel);
    }
    int ends[2];
    if (!TarnHandoffChannel(ends)) {
      TarnLog(LOG_ERR, "tarn-webapi: cannot make a channel to a request process: %m");
      return -1;
    }
    const pid_t pid = TarnProcForkWorker();
    if (pid == 0) {
      TarnNetClose(ends[0]);
      const int fd = connection.fd;
      CloseAcceptorDescriptors(fd);
      Serve(fd, ends[1], turn);
    }
    TarnNetClose(ends[1]);
    if (pid < 0) {
      TarnNetClose(ends[0]);
      TarnLog(LOG_ERR, "tarn-webapi: fork: %m");
      return -1;
    }
    connection.channel = ends[0];
    return pid;
  }

  // In a request process: what only the acceptor uses, and the connections
  // and channels of other requests, which a process switched to one account
  // must never reach, and the channels of the processes waiting: a copy
  // held here would keep one waiting after the acceptor let go of it.
  void CloseAcceptorDescriptors(int keepFd) {
    for (const Spare& spare : spares_) TarnNetClose(spare.channel);
    kept_.CloseCopiesInChild(keepFd);
    TarnNetClose(plan_.listenFd);
    TarnNetClose(plan_.redirectFd);
    TarnNetClose(plan_.signalFd);
    TarnNetClose(children_.fd());
    TarnNetClose(wait_.fd());
  }

  // One request, then the process ends; a kept connection goes back to the
  // acceptor with what arrived beyond the request.
  [[noreturn]] void Serve(int fd, int channel, TarnHandoffTurn turn) {
    TarnUsersRememberLookups();
    // A request that closes its connection says nothing back: the channel
    // goes before any of the request is read.
    if (!turn.mayKeep) {
      TarnNetClose(channel);
      channel = -1;
    }
    ConnectionTurn connectionTurn;
    connectionTurn.carry.swap(turn.carry);
    connectionTurn.mayKeep = turn.mayKeep;
    const TurnEnd end = ServeConnection(fd, context_, static_cast<ConnectionKind>(turn.kind), connectionTurn);
    if (end.keep && channel >= 0) static_cast<void>(TarnHandoffKeep(channel, end.carry));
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
  KeptConnections kept_;     // so is this one's; its entries are the children's tags
  TarnAcceptorWait wait_;
  struct Spare {
    pid_t pid;
    int channel;  // the acceptor's end
  };
  std::deque<Spare> spares_;
  long long forkAheadRetryMs_ = 0;  // TarnNowMs() before which no fork ahead is tried
  std::vector<int> ended_;
  std::vector<int> ids_;
  std::vector<int> answered_;  // connections whose channel has a word from their request process
  std::vector<int> turns_;     // by the tag of a running request process: its connection, -1 once handed back
  std::vector<int> freeTurns_;
  std::deque<int> waiting_;              // kept connections whose next request has begun to arrive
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
