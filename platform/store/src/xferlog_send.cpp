#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/xferlog.h"

namespace {

const int kSendLimitSeconds = 2;

// The record goes to the system log whole: it is never dropped for want
// of a receiver. The log function escapes the names the way the transfer
// log does, so both read the same.
int Fallback(const TarnXferClaim& claim, const std::string& socketPath, int err) {
  TarnLog(LOG_NOTICE,
          "tarn-xferlog: no receiver at %s (%s); record: uid=%u pid=%d action=%d %s folder=%d size=%lld claimed=%s "
          "path=%s",
          socketPath.c_str(), strerror(err), static_cast<unsigned>(getuid()), static_cast<int>(getpid()), claim.action,
          TarnXferActionName(claim.action), claim.isFolder ? 1 : 0, claim.size, claim.user.c_str(), claim.path.c_str());
  QLIBC_ERR_SET(QLIBCErrFromErrno(err));
  errno = err;
  return -1;
}

}  // namespace

int DornLibDoLog(std::string user, std::string path, long long size, DORN_ACTIONS action, bool isFolder) {
  const int savedErrno = errno;
  TarnXferClaim claim;
  claim.user = user;
  claim.path = path;
  claim.size = size;
  claim.action = static_cast<int>(action);
  claim.isFolder = isFolder;

  const std::string socketPath = TarnXferLogSocketPath();
  // The receiver would refuse it; the system log takes it whole.
  if (claim.user.size() > TARN_XFER_MAX_FIELD || claim.path.size() > TARN_XFER_MAX_FIELD) {
    return Fallback(claim, socketPath, EMSGSIZE);
  }
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return Fallback(claim, socketPath, ENAMETOOLONG);
  }
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  // A socket of its own per record: the caller may be a child that closed
  // every descriptor it inherited, and nothing here must outlive the call.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fallback(claim, socketPath, errno);
  const timeval limit{kSendLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // No credentials are attached here: the receiver asks the kernel for
  // them (SO_PASSCRED), which reports the sender's real ids whatever the
  // sender would claim.
  const std::string datagram = TarnXferEncodeClaim(claim);
  ssize_t sent;
  do {
    sent = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
  } while (sent < 0 && errno == EINTR);
  const int err = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(datagram.size())) return Fallback(claim, socketPath, sent < 0 ? err : EMSGSIZE);
  errno = savedErrno;
  return 0;
}
