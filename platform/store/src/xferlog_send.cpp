#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/process.h"
#include "tarn/xferlog.h"

namespace {

const int kSendLimitSeconds = 2;

// The process's connection to the receiver. Only root (or the receiver's
// own user) may connect, so a process that acts for a user connects before
// its identity switch and keeps the connection: for its own records and for
// those of the children QLIBCProcForkEx detaches. The inode tells the
// connection apart from a descriptor that took its number after someone
// closed every descriptor (a child that detached itself by other means).
class Connection {
 public:
  // 0, or the errno of why no connection could be made.
  int Connect() {
    std::lock_guard<std::mutex> hold(lock_);
    return ConnectLocked();
  }

  // 0 when the receiver took the datagram; else the errno of the failure.
  int Send(const std::string& datagram) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!UsableLocked()) {
      const int err = ConnectLocked();
      if (err != 0) return err;
    }
    int err = SendLocked(datagram);
    if (err == 0 || !PeerGone(err)) return err;
    // The receiver this connection led to has ended (a restart): connect to
    // the one that runs now, which only a process that may still reach the
    // socket can do.
    DropLocked();
    if (ConnectLocked() != 0) return err;
    return SendLocked(datagram);
  }

 private:
  static bool PeerGone(int err) { return err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE; }

  bool UsableLocked() const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_;
  }

  int ConnectLocked() {
    if (UsableLocked()) return 0;
    DropLocked();
    const std::string path = TarnXferLogSocketPath();
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int made = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made < 0) return errno;
    // Above the standard streams, which a detaching child replaces.
    const int fd = made > 2 ? made : fcntl(made, F_DUPFD_CLOEXEC, 3);
    if (fd != made) close(made);
    if (fd < 0) return errno;
    const timeval limit{kSendLimitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    struct stat st;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return err;
    }
    fd_ = fd;
    inode_ = st.st_ino;
    TarnProcessKeepOnDetach(fd_);
    return 0;
  }

  void DropLocked() {
    if (fd_ < 0) return;
    // Not closed when the number now names another descriptor.
    if (UsableLocked()) close(fd_);
    fd_ = -1;
    TarnProcessKeepOnDetach(-1);
  }

  // No credentials are attached here: the receiver asks the kernel for
  // them (SO_PASSCRED), which reports the ids of the process that sends,
  // as they are at the send, whatever the sender would claim.
  int SendLocked(const std::string& datagram) const {
    ssize_t sent;
    do {
      sent = send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(datagram.size())) return 0;
    return sent < 0 ? errno : EMSGSIZE;
  }

  std::mutex lock_;
  int fd_ = -1;
  ino_t inode_ = 0;
};

Connection& TheConnection() {
  static Connection* connection = new Connection;  // never destroyed: children use it up to _exit
  return *connection;
}

// The record goes to the system log whole: it is never dropped for want
// of a receiver. The log function escapes the names the way the transfer
// log does, so both read the same.
int Fallback(const TarnXferClaim& claim, const std::string& socketPath, int err) {
  TarnLog(LOG_NOTICE,
          "tarn-xferlog: no receiver at %s (%s); record: uid=%u pid=%d action=%d %s folder=%d size=%lld claimed=%s "
          "path=%s",
          socketPath.c_str(), strerror(err), static_cast<unsigned>(getuid()), static_cast<int>(getpid()), claim.action,
          TarnXferActionName(claim.action), claim.isFolder ? 1 : 0, claim.size, claim.user.c_str(), claim.path.c_str());
  TARN_ERROR_SET(TarnErrorFromErrno(err));
  errno = err;
  return -1;
}

}  // namespace

int TarnXferLogConnect() {
  const int savedErrno = errno;
  const int err = TheConnection().Connect();
  errno = err != 0 ? err : savedErrno;
  return err != 0 ? -1 : 0;
}

int DornLibDoLog(std::string user, std::string path, long long size, DORN_ACTIONS action, bool isFolder) {
  const int savedErrno = errno;
  TarnXferClaim claim;
  claim.user = user;
  claim.path = path;
  claim.size = size;
  claim.action = static_cast<int>(action);
  claim.isFolder = isFolder;

  // The receiver would refuse it; the system log takes it whole.
  if (claim.user.size() > TARN_XFER_MAX_FIELD || claim.path.size() > TARN_XFER_MAX_FIELD) {
    return Fallback(claim, TarnXferLogSocketPath(), EMSGSIZE);
  }
  const int err = TheConnection().Send(TarnXferEncodeClaim(claim));
  if (err != 0) return Fallback(claim, TarnXferLogSocketPath(), err);
  errno = savedErrno;
  return 0;
}
