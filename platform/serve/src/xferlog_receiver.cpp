/*
 * Receives transfer records as datagrams on a Unix socket and appends each as one line to a log
 * file. A supervisor process forked from the host forks the receiver, waits for it and starts it
 * again with growing pauses. The receiver opens the log, binds the socket, installs its signal
 * handlers and then loops, taking one datagram per turn. Signal handlers only set flags, which the
 * loop reads between datagrams. The sender's identity comes from the credentials the kernel
 * attaches, not from the record.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/owned_fd.h"
#include "tarn/log.h"
#include "tarn/users.h"
#include "tarn/xferlog.h"
#include "tarn/xferlog_receiver.h"

namespace {

// A longer datagram is cut by the kernel and marked MSG_TRUNC, and Receive then refuses it.
const size_t kMaxDatagram = 65536;
const int kMaxBackoffSeconds = 60;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;
void OnStop(int) { g_stop = 1; }
void OnReopen(int) { g_reopen = 1; }

// The result is false in every case, so "Fail(...) ? 0 : -1" in the functions that return a
// descriptor is a way to set the reason and yield -1.
bool Fail(std::string* reason, const std::string& what) {
  if (reason != nullptr) *reason = what;
  return false;
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folders of the socket and the log: made as needed, and refused when
// anyone but this process's user or root could rename or replace what is
// in them, for then a user could put a socket or a log of their own there.
bool PrepareFolderOf(const std::string& file, std::string* reason) {
  const std::string folder = ParentOf(file);
  // For "/var/log/tarn" this makes "/var", "/var/log" and then the whole path. The search starts
  // at 1 so that the leading slash does not yield an empty part.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(reason, "cannot create " + part + ": " + strerror(errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  // lstat, so a symbolic link in the folder's place is refused by the next check rather than
  // followed.
  if (lstat(folder.c_str(), &st) != 0) return Fail(reason, "cannot read " + folder + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(reason, folder + " is not a folder");
  // Mode 0775 & 022 leaves 020, so a group-writable folder is refused; 0755 leaves 0 and passes.
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    return Fail(reason, folder + " may be written by other users");
  }
  return true;
}

bool FillAddress(const std::string& path, sockaddr_un* address, std::string* reason) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The size must stay below that of sun_path, because the terminating zero is copied too.
  if (path.empty() || path.size() >= sizeof address->sun_path) return Fail(reason, "socket path too long: " + path);
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int BindSocket(const std::string& path, std::string* reason) {
  sockaddr_un address;
  if (!FillAddress(path, &address, reason) || !PrepareFolderOf(path, reason)) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(reason, path + " exists and is not a socket") ? 0 : -1;
    // A socket left by a receiver that ended is taken over; one that still
    // answers belongs to a receiver that runs.
    OwnedFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return Fail(reason, "another receiver listens on " + path) ? 0 : -1;
    }
    // bind fails on a path that exists, even when no process holds the socket any more.
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(reason, std::string("socket: ") + strerror(errno)) ? 0 : -1;
  const int on = 1;
  const int buffer = 1 << 20;
  const timeval wake{1, 0};  // to look at the stop flag now and then
  // Set before bind: once the path exists, datagrams can arrive, and Receive refuses those without
  // credentials.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
    close(fd);
    return Fail(reason, std::string("setsockopt: ") + strerror(errno)) ? 0 : -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);  // best effort: bursts of records
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Kept because close may change errno before the message is made.
    const int err = errno;
    close(fd);
    return Fail(reason, "cannot bind " + path + ": " + strerror(err)) ? 0 : -1;
  }
  // Every user's background tasks send here; what they may send is a record
  // that carries their own ids, nothing more.
  if (chmod(path.c_str(), 0666) != 0) {
    const int err = errno;
    close(fd);
    return Fail(reason, "cannot open " + path + " to users: " + strerror(err)) ? 0 : -1;
  }
  return fd;
}

int OpenLog(const std::string& path, std::string* reason) {
  if (!PrepareFolderOf(path, reason)) return -1;
  // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(reason, "cannot open " + path + ": " + strerror(errno)) ? 0 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Fail(reason, path + " is not a file of this user") ? 0 : -1;
  }
  // The mode given to open counts only for a new file and is cut by the umask; this sets it for an
  // existing log as well.
  fchmod(fd, 0640);
  return fd;
}

void Receive(int socketFd, int logFd) {
  // Static to keep 64 KiB off the stack, so only one thread may run Receive at a time.
  static char data[kMaxDatagram];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{data, sizeof data};
  msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
  if (got < 0) {
    // The one-second timeout and a signal both end the wait without a datagram; they are not
    // errors, and the caller's loop goes on to read its flags.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TarnLog(LOG_ERR, "tarn-xferlog: receive: %m");
    return;
  }
  const ucred* sender = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors have no place in a record; do not keep them open.
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
      // The payload length divided by the size of an int is the number of descriptors: 8 bytes
      // hold two.
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) close(fds[i]);
    }
  }
  if (sender == nullptr) {
    TarnLog(LOG_ERR, "tarn-xferlog: refused a record without sender credentials");
    return;
  }
  TarnXferClaim claim;
  if ((message.msg_flags & MSG_TRUNC) != 0 || !TarnXferDecodeClaim(data, static_cast<size_t>(got), &claim)) {
    TarnLog(LOG_NOTICE, "tarn-xferlog: refused a malformed record from uid %u pid %d",
            static_cast<unsigned>(sender->uid), static_cast<int>(sender->pid));
    return;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  TarnAccount account;
  // A uid without an account is still logged, with an empty name.
  const std::string name = TarnAccountByUid(sender->uid, &account) ? account.name : "";
  const std::string line = TarnXferFormatLine(now.tv_sec, now.tv_nsec, sender->uid, sender->pid, name, claim) + "\n";
  // One write per line on an O_APPEND file: lines never interleave.
  if (write(logFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    TarnLog(LOG_ERR, "tarn-xferlog: cannot write the log (%m); record: %s", line.c_str());
  }
}

// A fork inherits the host's mask and dispositions. With SIGCHLD ignored, waitpid could not report
// the receiver's status; with SIGTERM blocked, the supervisor would not end with the host.
void ResetSignals() {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(signal, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
}

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  for (int fd = lowest; fd < 1024; ++fd) close(fd);
}

// Ends this process with its parent; false when the parent is gone already.
bool FollowParent(pid_t parent) {
  // The signal is asked for first and the parent compared after: a parent that ended before the
  // request sends no signal, but getppid then shows another pid.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return getppid() == parent;
}

}  // namespace

// False means that the log or the socket could not be set up; after that it returns only when a
// stop signal came, with true. ready is called once the socket is bound and the handlers are in
// place.
bool TarnXferLogServe(std::string* reason, void (*ready)()) {
  int log = OpenLog(TarnXferLogFilePath(), reason);
  if (log < 0) return false;
  OwnedFd socketFd(BindSocket(TarnXferLogSocketPath(), reason));
  if (socketFd.get() < 0) {
    close(log);
    return false;
  }

  g_stop = 0;
  g_reopen = 0;
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStop;  // no SA_RESTART: a signal ends the wait at once
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  struct sigaction reopen = stop;
  reopen.sa_handler = OnReopen;  // after the log was rotated
  sigaction(SIGHUP, &reopen, nullptr);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGHUP);
  // Unblocked only after the handlers are installed, so a signal already pending meets them and
  // not the default action.
  sigprocmask(SIG_UNBLOCK, &wanted, nullptr);

  TarnLog(LOG_INFO, "tarn-xferlog: receiving on %s, writing %s", TarnXferLogSocketPath().c_str(),
          TarnXferLogFilePath().c_str());
  if (ready != nullptr) ready();
  // A signal that lands between this test and the wait in Receive is noticed when the receive
  // timeout ends, about a second later.
  while (!g_stop) {
    if (g_reopen) {
      g_reopen = 0;
      std::string why;
      const int fresh = OpenLog(TarnXferLogFilePath(), &why);
      if (fresh >= 0) {
        // The old log is closed only once the new one is open, so there is a log to write at any
        // time.
        close(log);
        log = fresh;
      } else {
        TarnLog(LOG_ERR, "tarn-xferlog: cannot open the log again, writing the old one: %s", why.c_str());
      }
    }
    Receive(socketFd.get(), log);
  }
  close(log);
  unlink(TarnXferLogSocketPath().c_str());
  return true;
}

// The host gets the supervisor's pid, or -1 when fork failed. The child never returns from here:
// it loops or leaves by _exit, which skips the host's exit handlers.
pid_t TarnXferLogStart() {
  const pid_t host = getpid();
  const pid_t supervisor = fork();
  if (supervisor != 0) return supervisor;

  if (!FollowParent(host)) _exit(0);
  ResetSignals();
  // Nothing of the host's stays open here: not its streams (whoever reads
  // the host's output waits for their end), not its sockets.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // dup2 clears close-on-exec on the copies. The descriptor opened above is closed with the rest
  // when it is 3 or higher.
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
  CloseDescriptorsFrom(3);
  prctl(PR_SET_NAME, "tarn-xferlog");
  // Taken before the fork, for the receiver to compare with its parent's pid.
  const pid_t self = getpid();
  int backoff = 1;
  for (;;) {
    const time_t started = time(nullptr);
    const pid_t receiver = fork();
    if (receiver == 0) {
      if (!FollowParent(self)) _exit(0);
      std::string reason;
      if (!TarnXferLogServe(&reason)) {
        TarnLog(LOG_ERR, "tarn-xferlog: cannot start: %s", reason.c_str());
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    // When fork failed there is nothing to wait for, and the pause below comes before the next
    // try.
    if (receiver > 0) {
      while (waitpid(receiver, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Records sent meanwhile go to the system log (DornLibDoLog's fallback).
    if (time(nullptr) - started > kMaxBackoffSeconds) backoff = 1;
    TarnLog(LOG_ERR, "tarn-xferlog: the receiver ended (status %d); starting it again in %d s", status, backoff);
    sleep(static_cast<unsigned>(backoff));
    // Pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, since 64 is over the limit.
    backoff = backoff * 2 > kMaxBackoffSeconds ? kMaxBackoffSeconds : backoff * 2;
  }
}
