#include "supervise.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

const char kBindNow[] = "LD_BIND_NOW";
// Set with kBindNow by the restart, so that the restarted program knows the
// variable is its own and not of whoever started it; its value is the
// process's name.
const char kBoundByRestart[] = "TARN_BOUND_AT_LOAD";

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool TarnProcBecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

int TarnSignalEventsOpen() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  const sigset_t set = StopSignals();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool TarnStopRequested(int fd) {
  bool stop = false;
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop = true;
  return stop;
}

TarnChildWatch::TarnChildWatch() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {}

TarnChildWatch::~TarnChildWatch() {
  // Closing the epoll set does not close its process descriptors.
  CollectEnded();
  if (epollFd_ >= 0) close(epollFd_);
}

int TarnProcOpenHandle(pid_t pid) {
  // The system call itself: the C library's declaration of pidfd_open lacks
  // C linkage in the version this is built with.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool TarnProcSignalHandle(int handle, int sig) { return syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) == 0; }

bool TarnProcStopWithParent(int sig, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0) != 0) return false;
  // The parent may have ended before the request took hold.
  return getppid() == parent;
}

void TarnProcCloseDescriptorsFrom(int lowest) {
  // The system log's descriptor is among them: closed through its own call,
  // so that syslog connects anew rather than write to a reused number.
  closelog();
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
  rlimit limit{};
  const int highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<int>(limit.rlim_cur) : 1024;
  for (int fd = lowest; fd < highest; ++fd) close(fd);
}

int TarnProcProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

bool TarnChildWatch::Add(pid_t pid, int tag) {
  // The child may have ended and been reaped already (ESRCH): nothing to
  // count. Its number cannot have gone to another process meanwhile: the
  // kernel hands out process numbers in turn up to pid_max.
  const int pidfd = TarnProcOpenHandle(pid);
  if (pidfd < 0) {
    if (errno != ESRCH) return false;
    // Counted until CollectEnded reports it, like every other child, so
    // that what the caller counts by tag never runs ahead of running().
    endedEarly_.push_back(tag);
    ++running_;
    return true;
  }
  // One shot: once its process has ended the entry never reports again, so
  // it need not leave the set by hand. It does leave it when the last copy of
  // the descriptor closes (request processes forked meanwhile hold copies).
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = static_cast<uint32_t>(pidfd) | (static_cast<uint64_t>(static_cast<uint32_t>(tag)) << 32);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    const int saved = errno;
    close(pidfd);
    errno = saved;
    return false;
  }
  ++running_;
  return true;
}

void TarnChildWatch::CollectEnded(std::vector<int>* ended) {
  for (int tag : endedEarly_) {
    if (ended != nullptr && tag >= 0) ended->push_back(tag);
  }
  running_ -= static_cast<int>(endedEarly_.size());
  endedEarly_.clear();
  if (epollFd_ < 0) return;
  epoll_event events[64];
  int ready;
  while ((ready = epoll_wait(epollFd_, events, 64, 0)) > 0) {
    // A process descriptor turns readable when its process has ended.
    for (int i = 0; i < ready; ++i) {
      close(static_cast<int>(events[i].data.u64 & 0xffffffffu));
      const int tag = static_cast<int>(static_cast<uint32_t>(events[i].data.u64 >> 32));
      if (ended != nullptr && tag >= 0) ended->push_back(tag);
    }
    running_ -= ready;
  }
}

bool TarnProcAllowDescriptors(unsigned long needed, unsigned long* hardLimit) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  *hardLimit = limit.rlim_max == RLIM_INFINITY ? ~0UL : static_cast<unsigned long>(limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  // Only as far as needed: request processes inherit the limit, and a
  // larger one only slows whatever walks every possible descriptor.
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

pid_t TarnProcForkWorker() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const sigset_t set = StopSignals();
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  return 0;
}

pid_t TarnProcForkSupervising() { return fork(); }

int TarnWaitReadable(const int* fds, bool* readable, int count, int timeoutMs) {
  pollfd polled[kTarnWaitReadableMax];
  if (count > kTarnWaitReadableMax) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    polled[i] = {fds[i], POLLIN, 0};  // poll skips a negative descriptor
    readable[i] = false;
  }
  const int rc = poll(polled, static_cast<nfds_t>(count), timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) readable[i] = (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  return rc;
}

void TarnProcSetName(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

std::string TarnProcName() {
  char name[17] = {};  // the kernel writes up to 16 bytes, its terminator included
  return prctl(PR_GET_NAME, name, 0, 0, 0) == 0 ? name : "";
}

void TarnProcBindSymbolsAtLoad(char** argv) {
  if (const char* name = getenv(kBoundByRestart)) {
    // The name the process had: running /proc/self/exe would call it "exe".
    TarnProcSetName(name);
    unsetenv(kBoundByRestart);
    unsetenv(kBindNow);
    return;
  }
  const char* bindNow = getenv(kBindNow);
  if (bindNow != nullptr && *bindNow != '\0') return;  // the loader bound everything already
  char name[17] = {};
  // The very file this process runs, even if its path names another by now.
  if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && setenv(kBindNow, "1", 1) == 0 &&
      setenv(kBoundByRestart, name, 1) == 0) {
    execv("/proc/self/exe", argv);
  }
  unsetenv(kBoundByRestart);
  unsetenv(kBindNow);
}

TarnAcceptorWait::TarnAcceptorWait(int signalFd, int childrenFd, int listenFd, int redirectFd, int keptFd)
    : epollFd_(epoll_create1(EPOLL_CLOEXEC)), fds_{signalFd, childrenFd, listenFd, redirectFd, keptFd} {
  const int always[] = {0, 1, 4};
  for (int i : always) {
    if (epollFd_ < 0 || fds_[i] < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fds_[i], &event) != 0) {
      close(epollFd_);
      epollFd_ = -1;
    }
  }
}

TarnAcceptorWait::~TarnAcceptorWait() {
  if (epollFd_ >= 0) close(epollFd_);
}

// An exclusive entry cannot be changed, only taken out and put back; put
// back, it reports a connection already waiting.
bool TarnAcceptorWait::Listen(bool listen) {
  if (listen == listening_) return true;
  for (int i = 2; i < 4; ++i) {
    if (fds_[i] < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epollFd_, listen ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fds_[i], &event) != 0) {
      // A kernel without exclusive wake-ups wakes every acceptor, as poll does.
      event.events = EPOLLIN;
      if (!listen || errno != EINVAL || epoll_ctl(epollFd_, EPOLL_CTL_ADD, fds_[i], &event) != 0) return false;
    }
  }
  listening_ = listen;
  return true;
}

int TarnAcceptorWait::Wait(bool listen, bool readable[kCount], int timeoutMs) {
  for (int i = 0; i < kCount; ++i) readable[i] = false;
  if (!Listen(listen)) return -1;
  epoll_event events[kCount];
  const int rc = epoll_wait(epollFd_, events, kCount, timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < rc; ++i) readable[events[i].data.u32] = true;
  return rc;
}

void TarnAcceptorWait::StopListening() { static_cast<void>(Listen(false)); }

void TarnSleepMs(long long ms) {
  if (ms <= 0) return;
  timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
