// ChangeProperty: mode, then owner and group, of one path, always through a
// handle, never by resolving the path string again.
#include <cerrno>

#include "ondel/change_engine.h"
#include "ondel/change_engine_decisions.h"
#include "ondel/log_lines.h"
#include "tarn/log.h"
#include "tarn/notify.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";
}  // namespace

// What a change acts on: the object open at fd (null name), or name beneath
// the folder open at fd.
struct ChangeEngine::Target {
  int fd;
  const char* name;
};

// Writes mode and reads back what the kernel made of it: a mode that is not
// the one asked for is an error item, never a silent success.
bool ChangeEngine::WriteMode(const Target& target, uint32_t mode, const PropertyValue& record, int logLine,
                             Json::Value& list) {
  if (TarnChangeModeAt(target.fd, target.name, mode & 07777) != 0) {
    hooks_.SetErrorNo(list, record.path, errno);
    TarnLog(LOG_ERR, "%s:%d Failed to change mode. (%s), error: %m", kSource, logLine, record.path);
    return false;
  }
  TarnEntryStatus result{};
  if (TarnStatusAt(target.fd, target.name, &result) != 0) {
    hooks_.SetErrorNo(list, record.path, errno);
    TarnLog(LOG_ERR, "%s:%d Failed to read the mode of (%s) back, error: %m", kSource, __LINE__, record.path);
    return false;
  }
  if (!ModeIsAsAsked(mode, result.mode)) {
    hooks_.SetErrorNo(list, record.path, EPERM);
    TarnLog(LOG_ERR, "%s:%d Mode of (%s) is %04o, not %04o as asked", kSource, __LINE__, record.path,
            result.mode & 07777, mode & 07777);
    return false;
  }
  return true;
}

bool ChangeEngine::ChangeProperty(PropertyValue& record, Json::Value& list, bool descendant) {
  const bool modeStepAllowed = !descendant || record.modeRecursive;
  const bool ownerStepAllowed = !descendant || record.ownerRecursive;
  if (record.path == nullptr || record.path[0] == '\0') {
    hooks_.SetError(401);
    return false;
  }
  // Nothing is changed by its name alone.
  const Target target = {record.fd >= 0 ? record.fd : record.dirFd, record.fd >= 0 ? nullptr : record.name};
  if (target.fd < 0 || (record.fd < 0 && target.name == nullptr)) {
    hooks_.SetErrorNo(list, record.path, EBADF);
    return false;
  }

  bool ok = true;
  const uint32_t before = record.currentMode;
  bool appliedSingleMode = false;
  if (modeStepAllowed) {
    if (record.actingUid != record.currentUid && !administrator_) {
      QLIBTarnNotify(record.path, 0, 4);
      return true;
    }
    if (record.modeSet && !record.photoShare) {
      const uint32_t mode = ModeToWrite(record, before);
      if (record.multiple) record.currentMode = mode;
      if (ModeWriteNeeded(mode, before)) ok = WriteMode(target, mode, record, record.multiple ? LogLine::kNinePartModeChangeFailed : LogLine::kModeChangeFailed, list);
      appliedSingleMode = ok && !record.multiple;
    }
  }

  if (ok && ownerStepAllowed && administrator_ && (record.ownerSet || record.groupSet)) {
    const uid_t uid = record.ownerSet ? record.newUid : record.currentUid;
    const gid_t gid = record.groupSet ? record.newGid : record.currentGid;
    if (OwnerWriteNeeded(uid, gid, record.currentUid, record.currentGid, record.currentMode)) {
      if (TarnChangeOwnerAt(target.fd, target.name, uid, gid) != 0) {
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
      } else if (SetIdRewriteNeeded(appliedSingleMode, static_cast<uint32_t>(record.newMode), record.currentMode)) {
        ok = WriteMode(target, static_cast<uint32_t>(record.newMode), record, LogLine::kModeChangeFailed, list);
      }
    }
  }

  QLIBTarnNotify(record.path, 0, 4);
  return ok;
}

}  // namespace Ondel
