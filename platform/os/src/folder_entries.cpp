#include "tarn/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarn/error.h"

namespace {

int Failed(int err, const char* file, int line) {
  TarnErrorSetAt(TarnErrorFromErrno(err), file, line);
  errno = err;
  return -1;
}
#define FAILED(err) Failed((err), __FILE__, __LINE__)

// The kernel's record of one entry, as getdents64 lays it out.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

int TarnFolderOpenForReading(int folderHandle) {
  // The handle's own link in /proc reopens the very folder that was checked,
  // now for reading, and asks only for permission to read it: "." beneath
  // the handle would also need permission to search it, which a folder
  // whose names may be read but not looked up lacks. Without /proc, "." it is.
  char own[64];
  snprintf(own, sizeof own, "/proc/thread-self/fd/%d", folderHandle);
  int fd = open(own, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = openat(folderHandle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FAILED(errno);
  return fd;
}

int TarnFolderReadEntries(int folderFd, std::vector<TarnFolderEntry>* out) {
  out->clear();
  return TarnFolderForEachEntry(folderFd, [&](const char* name, size_t length, unsigned char type) {
    TarnFolderEntry entry;
    entry.name.assign(name, length);
    entry.type = type;
    out->push_back(std::move(entry));
    return true;
  });
}

int TarnFolderForEachEntry(int folderFd,
                           const std::function<bool(const char* name, size_t length, unsigned char type)>& visit) {
  // Large reads: a folder of 100,000 entries takes a few dozen calls.
  std::vector<char> buffer(1 << 18);
  while (true) {
    const ssize_t got = getdents64(folderFd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return FAILED(errno);
    }
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const LinuxDirent64*>(buffer.data() + at);
      at += record->d_reclen;
      if (IsDotOrDotDot(record->d_name)) continue;
      if (!visit(record->d_name, strlen(record->d_name), record->d_type)) return 0;
    }
  }
}

int TarnFolderEntryStatus(int folderFd, const std::string& name, TarnListedStatus* out) {
  struct statx st {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_BLOCKS | STATX_MTIME;
  // AT_NO_AUTOMOUNT: listing a folder must not mount what lies below it.
  if (statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &st) != 0) return FAILED(errno);
  out->mode = st.stx_mode;
  out->uid = st.stx_uid;
  out->gid = st.stx_gid;
  out->size = static_cast<long long>(st.stx_size);
  out->allocated = static_cast<long long>(st.stx_blocks) * 512;
  out->mtime.tv_sec = st.stx_mtime.tv_sec;
  out->mtime.tv_nsec = st.stx_mtime.tv_nsec;
  return 0;
}

int TarnFolderEntryLinkTarget(int folderFd, const std::string& name, std::string* out) {
  std::vector<char> buffer(256);
  while (true) {
    const ssize_t got = readlinkat(folderFd, name.c_str(), buffer.data(), buffer.size());
    if (got < 0) return FAILED(errno);
    if (static_cast<size_t>(got) < buffer.size()) {
      out->assign(buffer.data(), static_cast<size_t>(got));
      return 0;
    }
    // Filled: the target may be longer. Targets are bounded by PATH_MAX.
    if (buffer.size() >= (1u << 16)) return FAILED(ENAMETOOLONG);
    buffer.resize(buffer.size() * 4);
  }
}

int TarnFolderEntryAclMarks(int folderFd, const std::string& name) {
  // Through the folder's /proc/self/fd name, which is the open folder
  // itself; the entry is one name read from it, and lgetxattr does not
  // follow it when it is a link.
  const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  int marks = 0;
  if (lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0) marks |= kTarnAclMarkExtended;
  if (lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) > 0) marks |= kTarnAclMarkDefault;
  return marks;
}
