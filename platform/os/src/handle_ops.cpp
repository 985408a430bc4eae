#include "tarn/handle_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/owned_fd.h"

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

const char* NameOrEmpty(const char* name) { return name == nullptr ? "" : name; }
int AtFlags(const char* name) { return name == nullptr ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW; }

int ChmodViaProc(int fd, mode_t mode) {
  // The calling thread's table, which a worker with a table of its own
  // does not share with the process's first thread.
  const std::string link = "/proc/thread-self/fd/" + std::to_string(fd);
  return chmod(link.c_str(), mode);
}

// Kernels before fchmodat2 change a mode through a handle only by its /proc
// link: the entry is opened as itself first, and a link is refused.
int ChangeModeWithoutFchmodat2(int fd, const char* name, mode_t mode) {
  if (name == nullptr) return ChmodViaProc(fd, mode);
  TarnOwnedFd entry(TarnOpenEntryAt(fd, name));
  if (!entry.valid()) return -1;
  struct stat st {};
  if (fstat(entry.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ChmodViaProc(entry.get(), mode);
}

}  // namespace

extern "C" {

int TarnOpenFolderAt(int dirFd, const char* name) {
  return openat(dirFd, name == nullptr ? "." : name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int TarnOpenEntryAt(int dirFd, const char* name) { return openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }

int TarnStatusAt(int fd, const char* name, struct TarnEntryStatus* status) {
  struct statx st {};
  if (statx(fd, NameOrEmpty(name), AtFlags(name) | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) {
    return -1;
  }
  status->uid = st.stx_uid;
  status->gid = st.stx_gid;
  status->mode = st.stx_mode;
  status->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  status->hasMountId = (st.stx_mask & STATX_MNT_ID) != 0;
  status->mountId = status->hasMountId ? st.stx_mnt_id : 0;
  status->inode = st.stx_ino;
  status->links = st.stx_nlink;
  return 0;
}

int TarnChangeOwnerAt(int fd, const char* name, uid_t uid, gid_t gid) {
  return fchownat(fd, NameOrEmpty(name), uid, gid, AtFlags(name));
}

int TarnChangeModeAt(int fd, const char* name, mode_t mode) {
  // Probed once: ENOSYS means the kernel predates fchmodat2.
  static std::atomic<bool> haveFchmodat2{true};  // the walk's workers share it
  if (haveFchmodat2.load(std::memory_order_relaxed)) {
    const long rc = syscall(SYS_fchmodat2, fd, NameOrEmpty(name), mode, AtFlags(name));
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    haveFchmodat2.store(false, std::memory_order_relaxed);
  }
  return ChangeModeWithoutFchmodat2(fd, name, mode);
}

int TarnKeepsModesAsWritten(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return 0;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return 1;
    default:
      return 0;
  }
}

void TarnCloseHandles(int* fds, size_t count) {
  std::sort(fds, fds + count);
  for (size_t first = 0; first < count;) {
    size_t last = first;
    while (last + 1 < count && fds[last + 1] == fds[last] + 1) ++last;
    // Every descriptor of the run is the caller's, so the range holds no
    // other: one call closes them all.
    if (last == first || syscall(SYS_close_range, fds[first], fds[last], 0) != 0) {
      for (size_t i = first; i <= last; ++i) close(fds[i]);
    }
    first = last + 1;
  }
}

void TarnRaiseOpenFileLimit(void) {
  static bool raised = false;
  if (raised) return;
  raised = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void TarnReserveDescriptors(int openFd, int count) {
  // The table grows to cover the highest descriptor made; closing it again
  // keeps the table's size.
  const int high = fcntl(openFd, F_DUPFD_CLOEXEC, count > 0 ? count - 1 : 0);
  if (high >= 0) close(high);
}

unsigned long TarnStackLimit(void) {
  rlimit stack{};
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<unsigned long>(stack.rlim_cur);
}

}  // extern "C"

TarnFolderReader::TarnFolderReader(int folderFd) : dir_(fdopendir(folderFd)), fd_(folderFd) {
  if (dir_ == nullptr) {
    const int err = errno;
    close(folderFd);
    errno = err;
    fd_ = -1;
  }
}

TarnFolderReader::~TarnFolderReader() {
  if (dir_ != nullptr) closedir(static_cast<DIR*>(dir_));
}

const char* TarnFolderReader::Next(bool* isLink) {
  for (;;) {
    errno = 0;
    const dirent* found = readdir(static_cast<DIR*>(dir_));
    if (found == nullptr) return nullptr;
    const char* name = found->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    *isLink = found->d_type == DT_LNK;
    return name;
  }
}
