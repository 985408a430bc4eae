// DirPropertyRecursiveChange: a folder's tree, depth first, each folder after
// its contents. Every entry is reached by its single name beneath its
// folder's open handle, so nothing another user renames or swaps for a link
// while the walk runs can lead it outside the tree; the cost per entry does
// not grow with depth, and trees deeper than PATH_MAX work.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ondel/change_engine.h"
#include "ondel/log_lines.h"
#include "tarn/log.h"
#include "tarn/path.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";
const unsigned int kProgressEvery = 500;

// Each level of the walk holds one folder handle and a few hundred bytes of
// stack. A tree deeper than this ends its branch with an error item, long
// before the stack or the handles run out (the deepest paths the change
// must handle are a few thousand levels).
unsigned int MaxDepth() {
  static const unsigned int depth = [] {
    unsigned int bound = 4096;
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
      const rlim_t byStack = stack.rlim_cur / 2048;
      if (byStack < bound) bound = static_cast<unsigned int>(byStack);
    }
    return bound < 16 ? 16u : bound;
  }();
  return depth;
}

// The full path, kept for progress, error items and logs only: one buffer
// for the whole walk, a name appended on the way down and cut off on the
// way up.
}  // namespace

class ChangeEngine::PathBuffer {
 public:
  explicit PathBuffer(const char* base) : text_(base) {}
  size_t Push(const char* name) {
    const size_t mark = text_.size();
    text_ += '/';
    text_ += name;
    return mark;
  }
  void Pop(size_t mark) { text_.resize(mark); }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

void RaiseOpenFileLimit() {
  static bool raised = false;
  if (raised) return;
  raised = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool ChangeEngine::DirPropertyRecursiveChange(PropertyValue& record, Json::Value& list, unsigned int changed) {
  if (record.path == nullptr || record.path[0] == '\0') {
    hooks_.SetError(401);
    return false;
  }
  RaiseOpenFileLimit();
  int fd = -1;
  if (record.fd >= 0) {
    fd = openat(record.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (record.dirFd >= 0) {
    fd = openat(record.dirFd, record.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    // An item folder: resolved beneath its share, and no link.
    const int handle = TarnOpenBeneathShare(record.path, false, TARN_CHECK_NO_HIDDEN);
    if (handle >= 0) {
      fd = openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int err = errno;
      close(handle);
      errno = err;
    }
  }
  if (fd < 0) {
    const int err = errno;
    hooks_.SetErrorNo(list, record.path, err);
    TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, record.path, strerror(err));
    return false;
  }
  PathBuffer path(record.path);
  return Walk(fd, record, list, changed, path);
}

// Takes ownership of folderFd.
bool ChangeEngine::Walk(int folderFd, PropertyValue& folder, Json::Value& list, unsigned int changed,
                        PathBuffer& path) {
  DIR* dir = fdopendir(folderFd);
  if (dir == nullptr) {
    const int err = errno;
    close(folderFd);
    hooks_.SetErrorNo(list, path.c_str(), err);
    TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, path.c_str(), strerror(err));
    return false;
  }
  const int fd = dirfd(dir);
  ++depth_;
  bool completed = true;
  bool stop = false;
  while (!stop) {
    errno = 0;
    const dirent* found = readdir(dir);
    if (found == nullptr) {
      if (errno != 0) {
        const int err = errno;
        hooks_.SetErrorNo(list, path.c_str(), err);
        TarnLog(LOG_ERR, "%s:%d Failed to read %s. reason: %s", kSource, __LINE__, path.c_str(), strerror(err));
        completed = false;
      }
      break;
    }
    const char* name = found->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || TARNEAIsHiddenDir(name)) continue;
    if (found->d_type == DT_LNK) continue;  // links are neither followed nor changed

    const size_t mark = path.Push(name);
    VisitEntry(fd, name, folder, list, changed, path, stop);
    path.Pop(mark);
    if (stop) completed = false;
  }

  if (completed) {
    PropertyValue self = folder;
    self.fd = fd;
    self.dirFd = -1;
    self.path = path.c_str();
    ChangeProperty(self, list, true);
    folder.currentMode = self.currentMode;
  }
  closedir(dir);
  --depth_;
  return completed;
}

// One entry of the folder open at folderFd, whose full path is in path. Sets
// stop when the walk of this folder must end: a failure, or the stop flag
// after a folder or a file (not after a skipped entry).
void ChangeEngine::VisitEntry(int folderFd, const char* name, const PropertyValue& folder, Json::Value& list,
                              unsigned int& changed, PathBuffer& path, bool& stop) {
  PropertyValue entry = folder;
  entry.fd = -1;
  entry.dirFd = folderFd;
  entry.name = name;
  entry.path = path.c_str();

  struct stat st {};
  if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    hooks_.SetErrorNo(list, entry.path, err);
    if (err == EACCES) return;
    TarnLog(LOG_ERR, "%s:%d Stat %s error, %s", kSource, LogLine::kEntryStatFailed, entry.path, strerror(err));
    stop = true;
    return;
  }
  if (S_ISLNK(st.st_mode)) return;  // swapped for a link since the listing
  TakeCurrentStatus(&entry, st);

  if (S_ISDIR(st.st_mode)) {
    int sub = -1;
    if (depth_ >= MaxDepth()) {
      errno = ENAMETOOLONG;
    } else {
      sub = openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (sub < 0) {
      // The nested walk's own failure: an error item and a log line, and
      // this walk goes on with its next entry.
      const int err = errno;
      hooks_.SetErrorNo(list, entry.path, err);
      TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, entry.path, strerror(err));
    } else {
      const int fsType = hooks_.FolderFsType(sub, entry.path);
      if (fsType < 0) {
        const int err = errno;
        close(sub);
        hooks_.SetErrorNo(list, entry.path, err);
        errno = err;
        TarnLog(LOG_ERR, "%s:%d Failed to get the file system statistics of '%s', errno: %m", kSource,
                LogLine::kEntryFsTypeFailed, entry.path);
        stop = true;
        return;
      }
      if (!hooks_.CheckFsType(fsType, entry.path, list)) {
        close(sub);
        return;
      }
      // The folder as opened is the one walked and changed.
      struct stat opened {};
      if (fstat(sub, &opened) == 0) TakeCurrentStatus(&entry, opened);
      entry.dirFd = -1;
      Walk(sub, entry, list, changed, path);
    }
  } else {
    if (!ChangeProperty(entry, list, true)) {
      stop = true;
      return;
    }
    if (changed % kProgressEvery == 0) hooks_.WriteProgress(entry.path);
    ++changed;
  }
  if (hooks_.StopRequested()) stop = true;
}

}  // namespace Ondel
