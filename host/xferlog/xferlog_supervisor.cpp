// Who keeps the transfer-log receiver running: a supervisor that starts it
// again when it ends, and a keeper whose one job is to start the supervisor
// again when that ends; the supervisor likewise starts a new keeper. Either
// may die (the OOM killer, a stray kill) without the receiver staying gone.
// Each watches the other and the host through process descriptors, so it
// does not matter whose child a process is; all three end with the host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/log.h"
#include "xferlog_receiver.h"

namespace {

const int kMaxBackoffSeconds = 60;
// Where each of these processes holds the host's process descriptor, and
// the one of the partner it was born to.
const int kHostFd = 3;
const int kParentFd = 4;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

int OpenProcess(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

long long NowSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// Restarts one process with a backoff: 1 second, doubling to at most 60
// while it keeps ending soon after its start.
class Restarts {
 public:
  void Ended() {
    if (NowSeconds() - started_ > kMaxBackoffSeconds) backoff_ = 1;
    due_ = NowSeconds() + backoff_;
    waited_ = backoff_;
    backoff_ = backoff_ * 2 > kMaxBackoffSeconds ? kMaxBackoffSeconds : backoff_ * 2;
  }
  void Started() { started_ = NowSeconds(); }
  bool Due() const { return NowSeconds() >= due_; }
  int waited() const { return waited_; }
  int MsUntilDue() const {
    const long long left = due_ - NowSeconds();
    return left <= 0 ? 0 : static_cast<int>(left * 1000);
  }

 private:
  int backoff_ = 1;
  int waited_ = 0;
  long long started_ = 0;
  long long due_ = 0;
};

// One process watched: its id, a descriptor readable once it has ended, and
// whether it is this process's child (then it is reaped here).
struct Watched {
  pid_t pid = -1;
  int fd = -1;
  bool child = false;

  bool running() const { return fd >= 0; }
  int Forget() {
    int status = 0;
    if (child) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    close(fd);
    fd = -1;
    pid = -1;
    return status;
  }
  void Stop() const {
    if (running()) kill(pid, SIGTERM);
  }
};

// SIGTERM is taken only while waiting (WaitForAny), never between: a
// SIGTERM that came while this process forked or checked the flag would
// else be taken and not acted on until the next event, and one sent to a
// child just forked would run this handler there, in a receiver that then
// never stops (its parent waiting for it for ever). Forked with SIGTERM
// blocked, a child keeps a SIGTERM pending until it takes it itself: the
// receiver once its own handler is in place, a keeper or supervisor in its
// first wait.
void ResetSignals() {
  sigset_t onlyStop;
  sigemptyset(&onlyStop);
  sigaddset(&onlyStop, SIGTERM);
  sigprocmask(SIG_SETMASK, &onlyStop, nullptr);
  for (int signal : {SIGINT, SIGHUP, SIGCHLD}) ::signal(signal, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStop;  // no SA_RESTART: the wait ends at once
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
}

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  for (int fd = lowest; fd < 1024; ++fd) close(fd);
}

// In a child just forked: a descriptor of the parent, checked to be the
// parent still (not a process that took a reused id); -1 when it is gone.
int OpenParent() {
  const pid_t parent = getppid();
  const int fd = OpenProcess(parent);
  if (fd >= 0 && getppid() != parent) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for any of the descriptors (negative ones left out), the timeout
// or a SIGTERM, the one place SIGTERM is taken.
void WaitForAny(const int* fds, bool* ended, int count, int timeoutMs) {
  pollfd polls[3];
  for (int i = 0; i < count; ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  sigset_t none;
  sigemptyset(&none);
  const int ready = ppoll(polls, static_cast<nfds_t>(count), timeoutMs < 0 ? nullptr : &timeout, &none);
  for (int i = 0; i < count; ++i) ended[i] = ready > 0 && fds[i] >= 0 && (polls[i].revents & (POLLIN | POLLHUP)) != 0;
}

// The parent's side of a fork: the child, watched through a process
// descriptor (not running when the fork failed).
Watched WatchChild(pid_t pid) {
  Watched child;
  if (pid < 0) return child;
  child.fd = OpenProcess(pid);
  if (child.fd < 0) {
    // Unwatched, it could not be told apart from the one started after it.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child;
  }
  child.pid = pid;
  child.child = true;
  return child;
}

// Forks a process that runs body with its parent watched: the keeper of a
// supervisor, or the supervisor of a keeper.
Watched ForkPartner(void (*body)(Watched parent)) {
  const pid_t self = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    const int parentFd = OpenParent();
    if (parentFd < 0 || dup2(parentFd, kParentFd) < 0) _exit(0);
    CloseDescriptorsFrom(kParentFd + 1);
    Watched parent;
    parent.pid = self;
    parent.fd = kParentFd;
    body(parent);
    _exit(0);
  }
  return WatchChild(pid);
}

Watched StartReceiver() {
  const pid_t self = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self) _exit(0);
    CloseDescriptorsFrom(kHostFd);
    // Still blocked: a SIGTERM sent from here on waits for the receiver's
    // own handler, which unblocks it.
    ::signal(SIGTERM, SIG_DFL);
    std::string reason;
    if (!TarnXferLogServe(&reason)) {
      TarnLog(LOG_ERR, "tarn-xferlog: cannot start: %s", reason.c_str());
      _exit(1);
    }
    _exit(0);
  }
  return WatchChild(pid);
}

// A process kept running: started when due, and again after the backoff
// when it ends, each restart a log line.
class Kept {
 public:
  Kept(const char* name, Watched (*start)(), Watched running = Watched())
      : name_(name), start_(start), watched_(running) {}

  void StartIfDue() {
    if (watched_.running() || !restarts_.Due()) return;
    watched_ = start_();
    restarts_.Started();
    if (!watched_.running()) restarts_.Ended();
  }
  int fd() const { return watched_.fd; }
  // Milliseconds until it is due to start; -1 while it runs.
  int MsUntilStart() const { return watched_.running() ? -1 : restarts_.MsUntilDue(); }
  void Ended() {
    const int status = watched_.Forget();
    restarts_.Ended();
    TarnLog(LOG_ERR, "tarn-xferlog: %s ended (status %d); starting it again in %d s", name_, status,
            restarts_.waited());
  }
  void Stop() {
    watched_.Stop();
    if (watched_.running() && watched_.child) watched_.Forget();
  }

 private:
  const char* name_;
  Watched (*start_)();
  Watched watched_;
  Restarts restarts_;
};

// Runs until SIGTERM or the host's end, keeping every process of kept
// running; stops them all then.
[[noreturn]] void KeepRunning(Kept* kept, int count) {
  for (;;) {
    int timeout = -1;
    for (int i = 0; i < count; ++i) {
      kept[i].StartIfDue();
      const int wait = kept[i].MsUntilStart();
      if (wait >= 0 && (timeout < 0 || wait < timeout)) timeout = wait;
    }
    int fds[3] = {kHostFd, -1, -1};
    for (int i = 0; i < count; ++i) fds[i + 1] = kept[i].fd();
    bool ended[3];
    WaitForAny(fds, ended, count + 1, timeout);
    if (g_stop || ended[0]) {
      for (int i = 0; i < count; ++i) kept[i].Stop();
      _exit(0);
    }
    for (int i = 0; i < count; ++i) {
      if (ended[i + 1]) kept[i].Ended();
    }
  }
}

[[noreturn]] void RunKeeper(Watched supervisor);

Watched StartKeeper() { return ForkPartner(RunKeeper); }

[[noreturn]] void RunSupervisor(Watched keeper) {
  prctl(PR_SET_NAME, "tarn-xferlog");
  // Records sent while the receiver is away go to the system log
  // (DornLibDoLog's fallback).
  Kept kept[2] = {Kept("its keeper", StartKeeper, keeper), Kept("the receiver", StartReceiver)};
  KeepRunning(kept, 2);
}

Watched StartSupervisor() { return ForkPartner(RunSupervisor); }

[[noreturn]] void RunKeeper(Watched supervisor) {
  prctl(PR_SET_NAME, "tarn-xferkeep");
  Kept kept[1] = {Kept("the supervisor", StartSupervisor, supervisor)};
  KeepRunning(kept, 1);
}

}  // namespace

pid_t TarnXferLogStart() {
  const pid_t host = getpid();
  const pid_t supervisor = fork();
  if (supervisor != 0) return supervisor;

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int hostFd = OpenProcess(host);
  if (hostFd < 0 || getppid() != host) _exit(0);
  ResetSignals();
  // Nothing of the host's stays open here: not its streams (whoever reads
  // the host's output waits for their end), not its sockets.
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
  if (dup2(hostFd, kHostFd) < 0) _exit(1);
  CloseDescriptorsFrom(kHostFd + 1);
  RunSupervisor(Watched());
}
