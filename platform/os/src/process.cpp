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

int g_keptOnDetach = -1;

// Closes lowest to highest, both included.
void CloseDescriptorRange(int lowest, int highest) {
  if (lowest > highest) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), static_cast<unsigned>(highest), 0u) == 0) return;
#endif
  // Older kernels: walk the open descriptors instead of guessing a maximum.
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    for (int fd = lowest; fd <= highest && fd < 65536; ++fd) close(fd);
    return;
  }
  const int own = dirfd(fds);
  while (dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    if (fd >= lowest && fd <= highest && fd != own) close(fd);
  }
  closedir(fds);
}

void CloseDescriptorsFrom(int lowest) {
  const int highest = static_cast<int>(~0u >> 1);
  if (g_keptOnDetach < lowest) {
    CloseDescriptorRange(lowest, highest);
    return;
  }
  CloseDescriptorRange(lowest, g_keptOnDetach - 1);
  CloseDescriptorRange(g_keptOnDetach + 1, highest);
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

void TarnProcessKeepOnDetach(int fd) { g_keptOnDetach = fd; }

int QLIBCProcForkEx(int flags) {
  const pid_t pid = fork();
  if (pid < 0) {
    TARN_ERROR_SET(TarnErrorFromErrno(errno));
    return -1;
  }
  if (pid > 0) return static_cast<int>(pid);
  if ((flags & TARN_FORK_NEW_SESSION) != 0) setsid();
  if ((flags & TARN_FORK_DETACH) != 0) Detach();
  return 0;
}
