/*
 * Turns child and stop signals into reads on a signalfd, which a supervising loop can poll beside
 * one other descriptor. The signals must stay blocked for that, so forked workers get default
 * handling and an open mask back. Separately, a question can be answered in a short-lived child
 * that returns its text through a pipe.
 */
#include "tarn/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool TarnProcBecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

int TarnSignalEventsOpen() {
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = HostSignals();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

TarnSignalEvent TarnSignalEventsRead(int fd) {
  TarnSignalEvent event = TarnSignalEvent::kNone;
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) {
      // Pending SIGCHLDs merge, so one kChild may stand for several exits. A stop signal outranks
      // it in either order.
      if (event == TarnSignalEvent::kNone) event = TarnSignalEvent::kChild;
    } else {
      event = TarnSignalEvent::kStop;
    }
  }
  return event;
}

pid_t TarnProcForkWorker() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const sigset_t set = HostSignals();
  // Defaults come before the unblock, so a signal that arrived since the fork takes its default
  // action there.
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  return 0;
}

bool TarnProcAnswerApart(const std::function<std::string()>& question, std::string* answer) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // A SIGCHLD ignored by whoever started us would reap the child itself and
  // leave waitpid nothing to report.
  struct sigaction byDefault {};
  struct sigaction before {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &byDefault, &before);
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGCHLD, &before, nullptr);
    errno = saved;
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string text = question();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent held a write end, read would never reach end of file. Draining precedes
  // waitpid because a child with more text than the pipe holds blocks until it is read.
  close(fds[1]);
  answer->clear();
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer->append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int waitError = errno;
  sigaction(SIGCHLD, &before, nullptr);
  if (reaped < 0) {
    errno = waitError;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    return false;
  }
  return true;
}

pid_t TarnProcReapOne() {
  while (true) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    // 0 means children remain but none has exited.
    if (pid >= 0) return pid;
    if (errno != EINTR) return -1;
  }
}

int TarnWaitReadable(int fd, int sigfd, int timeoutMs) {
  // With sigfd first, a count of 1 leaves out a negative fd. If both are ready, fd wins and the
  // signal stays queued.
  pollfd p[2] = {{sigfd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int rc = poll(p, fd >= 0 ? 2 : 1, timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  if (fd >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return 1;
  return 2;
}

void TarnSleepMs(long long ms) {
  if (ms <= 0) return;
  // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep stores the remainder in left,
  // so the loop sleeps only that.
  timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
