// ChangeProperty: mode, then owner and group, of one path, always through a
// handle, never by re-resolving the path string.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ondel/change_engine.h"
#include "ondel/log_lines.h"
#include "tarn/log.h"
#include "tarn/notify.h"
#include "tarn/path.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// What a change acts on: the object open at fd ("" name), or name beneath
// the folder open at fd, never following a final link.
struct Target {
  int fd;
  const char* name;
  bool self() const { return name == nullptr; }
};

int ChmodViaProc(int fd, mode_t mode) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return chmod(link.c_str(), mode);
}

// fchmodat2 changes a mode through a handle without following links; older
// kernels lack it, and there the change goes through the handle's /proc
// link, after making sure the name is no link.
int ChangeMode(const Target& target, mode_t mode) {
  static bool haveFchmodat2 = true;
  if (haveFchmodat2) {
    const long rc = target.self() ? syscall(SYS_fchmodat2, target.fd, "", mode, AT_EMPTY_PATH)
                                  : syscall(SYS_fchmodat2, target.fd, target.name, mode, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    haveFchmodat2 = false;
  }
  if (target.self()) return ChmodViaProc(target.fd, mode);
  const int fd = openat(target.fd, target.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int rc = fstat(fd, &st);
  if (rc == 0 && S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    rc = -1;
  }
  if (rc == 0) rc = ChmodViaProc(fd, mode);
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int ChangeOwner(const Target& target, uid_t uid, gid_t gid) {
  return target.self() ? fchownat(target.fd, "", uid, gid, AT_EMPTY_PATH)
                       : fchownat(target.fd, target.name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

// An item of the request is resolved beneath its share's root each time it
// is changed; a link is followed only when its target stays in that share.
class ItemHandle {
 public:
  explicit ItemHandle(const char* path) : fd_(TarnOpenBeneathShare(path, true, TARN_CHECK_NO_HIDDEN)) {}
  ~ItemHandle() {
    if (fd_ >= 0) close(fd_);
  }
  ItemHandle(const ItemHandle&) = delete;
  ItemHandle& operator=(const ItemHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ChangeEngine::ChangeProperty(PropertyValue& record, Json::Value& list, bool descendant) {
  const bool modeStepAllowed = !descendant || record.modeRecursive;
  const bool ownerStepAllowed = !descendant || record.ownerRecursive;
  if (record.path == nullptr || record.path[0] == '\0') {
    hooks_.SetError(401);
    return false;
  }

  bool ok = true;
  const bool isItem = record.fd < 0 && record.dirFd < 0;
  ItemHandle item(isItem ? record.path : nullptr);
  Target target = {record.fd >= 0 ? record.fd : record.dirFd, record.fd >= 0 ? nullptr : record.name};
  if (isItem) {
    struct stat st {};
    if (item.fd() < 0 || fstat(item.fd(), &st) != 0) {
      hooks_.SetErrorNo(list, record.path, errno);
      TarnLog(LOG_ERR, "%s:%d Failed to reach (%s) inside its share, error: %m", kSource, __LINE__, record.path);
      QLIBTarnNotify(record.path, 0, 4);
      return false;
    }
    // The status of what will be changed: for a link, its target.
    TakeCurrentStatus(&record, st);
    target = {item.fd(), nullptr};
  }

  const bool admin = hooks_.IsAdministrator();
  const bool isFolder = S_ISDIR(record.currentMode);
  const uint32_t before = record.currentMode;
  bool appliedSingleMode = false;
  if (modeStepAllowed) {
    if (record.actingUid != record.currentUid && !admin) {
      QLIBTarnNotify(record.path, 0, 4);
      return true;
    }
    if (record.modeSet && !record.photoShare) {
      const uint32_t mode =
          record.multiple ? NinePartMode(record.modeParts, before) : static_cast<uint32_t>(record.newMode);
      if (record.multiple) record.currentMode = mode;
      // A mode that is already in place is not written again.
      if ((mode & 07777) != (before & 07777) && ChangeMode(target, mode & 07777) != 0) {
        hooks_.SetErrorNo(list, record.path, errno);
        TarnLog(LOG_ERR, "%s:%d Failed to change mode. (%s), error: %m", kSource, record.multiple ? 479 : 485,
                record.path);
        ok = false;
      }
      appliedSingleMode = ok && !record.multiple;
    }
  }

  if (ok && ownerStepAllowed && admin && (record.ownerSet || record.groupSet)) {
    const uid_t uid = record.ownerSet ? record.newUid : record.currentUid;
    const gid_t gid = record.groupSet ? record.newGid : record.currentGid;
    // The kernel clears the set-id bits of a non-folder on every change of
    // owner or group, even to the same ids: such a change is never skipped.
    const bool clearsSetId = !isFolder && (record.currentMode & (S_ISUID | S_ISGID)) != 0;
    if (uid != record.currentUid || gid != record.currentGid || clearsSetId) {
      if (ChangeOwner(target, uid, gid) != 0) {
        hooks_.SetErrorNo(list, record.path, errno);
        if (record.ownerSet && record.groupSet) {
          TarnLog(LOG_ERR, "%s:%d Failed to change user and group. (%s), error: %m", kSource,
                  LogLine::kOwnerGroupChangeFailed, record.path);
        } else if (record.groupSet) {
          TarnLog(LOG_ERR, "%s:%d Failed to change group. (%s), error: %m", kSource, LogLine::kGroupChangeFailed,
                  record.path);
        } else {
          TarnLog(LOG_ERR, "%s:%d Failed to change owner. (%s), error: %m", kSource, LogLine::kOwnerChangeFailed,
                  record.path);
        }
        ok = false;
      } else if (appliedSingleMode && !isFolder && (record.newMode & (S_ISUID | S_ISGID)) != 0) {
        // The request asked for these set-id bits explicitly; the ownership
        // change just cleared them.
        if (ChangeMode(target, static_cast<mode_t>(record.newMode) & 07777) != 0) {
          hooks_.SetErrorNo(list, record.path, errno);
          TarnLog(LOG_ERR, "%s:%d Failed to change mode. (%s), error: %m", kSource, LogLine::kModeChangeFailed,
                  record.path);
          ok = false;
        }
      }
    }
  }

  QLIBTarnNotify(record.path, 0, 4);
  return ok;
}

}  // namespace Ondel
