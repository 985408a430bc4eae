#include "tarn/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tarn/error.h"

namespace {

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  // Older kernels: walk the open descriptors instead of guessing a maximum.
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    for (int fd = lowest; fd < 65536; ++fd) close(fd);
    return;
  }
  const int own = dirfd(fds);
  while (dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    if (fd >= lowest && fd != own) close(fd);
  }
  closedir(fds);
}

// In the child; nothing here may fail the fork, so errors are swallowed: a
// child that cannot reach /dev/null still must not keep the parent's streams.
void Detach() {
  closelog();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) {
      dup2(null, fd);
    } else {
      close(fd);
    }
  }
  CloseDescriptorsFrom(3);
}

}  // namespace

int QLIBCProcForkEx(int flags) {
  const pid_t pid = fork();
  if (pid < 0) {
    QLIBC_ERR_SET(QLIBCErrFromErrno(errno));
    return -1;
  }
  if (pid > 0) return static_cast<int>(pid);
  if ((flags & QLIBC_FORK_NEW_SESSION) != 0) setsid();
  if ((flags & QLIBC_FORK_DETACH) != 0) Detach();
  return 0;
}
