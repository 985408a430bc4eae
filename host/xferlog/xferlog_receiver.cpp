#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/users.h"
#include "tarn/xferlog.h"
#include "xferlog_limits.h"
#include "xferlog_receiver.h"

namespace {

// The largest well-formed record: its header line and two names at most.
const size_t kMaxDatagram = 129 + 2 * TARN_XFER_MAX_FIELD;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;
void OnStop(int) { g_stop = 1; }
void OnReopen(int) { g_reopen = 1; }

bool Fail(std::string* reason, const std::string& what) {
  if (reason != nullptr) *reason = what;
  return false;
}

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
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(reason, "cannot create " + part + ": " + strerror(errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return Fail(reason, "cannot read " + folder + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(reason, folder + " is not a folder");
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    return Fail(reason, folder + " may be written by other users");
  }
  return true;
}

bool FillAddress(const std::string& path, sockaddr_un* address, std::string* reason) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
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
    TarnOwnedFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return Fail(reason, "another receiver listens on " + path) ? 0 : -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(reason, std::string("socket: ") + strerror(errno)) ? 0 : -1;
  const int on = 1;
  const int buffer = 1 << 20;
  const timeval wake{1, 0};  // to look at the stop flag now and then
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
    close(fd);
    return Fail(reason, std::string("setsockopt: ") + strerror(errno)) ? 0 : -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);  // best effort: bursts of records
  // Only this process's user (root, or the host's user in single-user mode)
  // may connect: a user's own program must not add records, or it could
  // push everyone else's out of the log through its rotation. Processes
  // that act for users connect before their identity switch. The socket is
  // made closed, so that nobody connects before the chmod.
  const mode_t umaskBefore = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErr = errno;
  umask(umaskBefore);
  if (bound != 0) {
    close(fd);
    return Fail(reason, "cannot bind " + path + ": " + strerror(bindErr)) ? 0 : -1;
  }
  if (chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    close(fd);
    return Fail(reason, "cannot close " + path + " to users: " + strerror(err)) ? 0 : -1;
  }
  return fd;
}

int OpenLog(const std::string& path, std::string* reason) {
  if (!PrepareFolderOf(path, reason)) return -1;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(reason, "cannot open " + path + ": " + strerror(errno)) ? 0 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Fail(reason, path + " is not a file of this user") ? 0 : -1;
  }
  fchmod(fd, 0640);
  return fd;
}

// The log, rotated here when it is full: xfer.log becomes xfer.log.1, the
// older ones move up by one and the oldest kept is dropped.
class LogFile {
 public:
  explicit LogFile(const TarnXferLogLimits& limits) : path_(TarnXferLogFilePath()), limits_(limits) {}
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool Open(std::string* reason) {
    const int fresh = OpenLog(path_, reason);
    if (fresh < 0) return false;
    Close();
    fd_ = fresh;
    struct stat st;
    size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
    return true;
  }

  void Append(const std::string& line) {
    if (limits_.maxFileBytes > 0 && size_ > 0 && size_ + static_cast<long long>(line.size()) > limits_.maxFileBytes) {
      Rotate();
    }
    // One write per line on an O_APPEND file: lines never interleave.
    const ssize_t written = write(fd_, line.data(), line.size());
    if (written > 0) size_ += written;
    if (written != static_cast<ssize_t>(line.size())) {
      TarnLog(LOG_ERR, "tarn-xferlog: cannot write the log (%m); record: %s", line.c_str());
    }
  }

 private:
  void Rotate() {
    for (int i = limits_.keepFiles - 1; i >= 1; --i) rename(Numbered(i).c_str(), Numbered(i + 1).c_str());
    const int moved = limits_.keepFiles > 0 ? rename(path_.c_str(), Numbered(1).c_str()) : unlink(path_.c_str());
    std::string why;
    if (moved != 0 || !Open(&why)) {
      TarnLog(LOG_ERR, "tarn-xferlog: cannot rotate %s (%s); writing on past %lld bytes", path_.c_str(),
              moved != 0 ? strerror(errno) : why.c_str(), limits_.maxFileBytes);
      size_ = 0;  // one complaint per full file, not one per line
    }
  }
  std::string Numbered(int n) const { return path_ + "." + std::to_string(n); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const std::string path_;
  const TarnXferLogLimits limits_;
  int fd_ = -1;
  long long size_ = 0;
};

double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Takes one datagram (flags: MSG_DONTWAIT for one already queued) and
// writes its line; false when none came.
bool Receive(int socketFd, LogFile* log, TarnXferRateGate* gate, int flags = 0) {
  static char data[kMaxDatagram];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{data, sizeof data};
  msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC | flags);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TarnLog(LOG_ERR, "tarn-xferlog: receive: %m");
    return false;
  }
  const ucred* sender = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors have no place in a record; do not keep them open.
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) close(fds[i]);
    }
  }
  if (sender == nullptr) {
    TarnLog(LOG_ERR, "tarn-xferlog: refused a record without sender credentials");
    return true;
  }
  TarnXferClaim claim;
  // A datagram longer than the largest record arrives cut (MSG_TRUNC).
  if ((message.msg_flags & MSG_TRUNC) != 0 || !TarnXferDecodeClaim(data, static_cast<size_t>(got), &claim)) {
    gate->CountRefusal(sender->uid, TarnXferRefusal::kMalformed);
    return true;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  TarnAccount account;
  const std::string name = TarnAccountByUid(sender->uid, &account) ? account.name : "";
  const std::string line = TarnXferFormatLine(now.tv_sec, now.tv_nsec, sender->uid, sender->pid, name, claim) + "\n";
  if (!gate->Admit(sender->uid, MonotonicSeconds(), TarnXferLineCost(line.size()))) return true;
  log->Append(line);
  return true;
}

void ReportRefusals(TarnXferRateGate* gate) {
  const std::string summary = gate->TakeSummary(MonotonicSeconds());
  if (!summary.empty()) TarnLog(LOG_NOTICE, "%s", summary.c_str());
}

}  // namespace

bool TarnXferLogServe(std::string* reason, void (*ready)()) {
  TarnXferLogLimits limits;
  return TarnXferLogConfiguredLimits(&limits, reason) && TarnXferLogServeWith(limits, reason, ready);
}

bool TarnXferLogServeWith(const TarnXferLogLimits& limits, std::string* reason, void (*ready)()) {
  LogFile log(limits);
  if (!log.Open(reason)) return false;
  TarnOwnedFd socketFd(BindSocket(TarnXferLogSocketPath(), reason));
  if (socketFd.get() < 0) return false;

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
  sigprocmask(SIG_UNBLOCK, &wanted, nullptr);

  TarnLog(LOG_INFO, "tarn-xferlog: receiving on %s, writing %s", TarnXferLogSocketPath().c_str(),
          TarnXferLogFilePath().c_str());
  if (ready != nullptr) ready();
  TarnXferRateGate gate(limits);
  double nextSummary = MonotonicSeconds() + limits.summarySeconds;
  while (!g_stop) {
    if (g_reopen) {
      g_reopen = 0;
      std::string why;
      if (!log.Open(&why)) {
        TarnLog(LOG_ERR, "tarn-xferlog: cannot open the log again, writing the old one: %s", why.c_str());
      }
    }
    Receive(socketFd.get(), &log, &gate);
    if (MonotonicSeconds() >= nextSummary) {
      ReportRefusals(&gate);
      nextSummary = MonotonicSeconds() + limits.summarySeconds;
    }
  }
  // A record the socket took was answered as taken: write every one still
  // queued. Once reading is shut down, a sender's next datagram is refused
  // (EPIPE) and goes to the system log, so none is lost in between.
  unlink(TarnXferLogSocketPath().c_str());
  shutdown(socketFd.get(), SHUT_RD);
  while (Receive(socketFd.get(), &log, &gate, MSG_DONTWAIT)) {
  }
  ReportRefusals(&gate);
  return true;
}
