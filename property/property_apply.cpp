// The background child's work for "set": the folder and item checks, then
// the change of every item, with the change engine doing each path.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ondel/change_request.h"
#include "ondel/folder_checks.h"
#include "property_engine_hooks.h"
#include "tarn/fs.h"
#include "tarn/log.h"
#include "tarn/path.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// The file-system type of an item, read through its handle beneath its
// share's root, so it is the type of what will be changed.
int ItemFsType(const char* item) {
  const int fd = TarnOpenBeneathShare(item, true, TARN_CHECK_NO_HIDDEN);
  if (fd < 0) return -1;
  const int type = TarnGetFSTypeOfFd(fd);
  const int err = errno;
  close(fd);
  errno = err;
  return type;
}

}  // namespace

int OndelPropertyHandler::EngineHooks::FolderFsType(int fd, const char* /*path*/) { return TarnGetFSTypeOfFd(fd); }

bool OndelPropertyHandler::ChangeProperty(PropertyValue& record, Json::Value& list, bool descendant) {
  return ChangeEngine(*hooks_).ChangeProperty(record, list, descendant);
}

bool OndelPropertyHandler::DirPropertyRecursiveChange(PropertyValue& record, Json::Value& list,
                                                      unsigned int changed) {
  return ChangeEngine(*hooks_).DirPropertyRecursiveChange(record, list, changed);
}

bool OndelPropertyHandler::CheckFoldersAndItems(const Json::Value& dirPaths, Json::Value& work) {
  FolderChecks checks(*hooks_, {isAdmin_, loginUser_, sessionId_});
  return checks.Run(dirPaths, files_, work, pathInfos_);
}

bool OndelPropertyHandler::ChangeItems(const Json::Value& dirPaths, Json::Value& work) {
  bool ok = false;
  if (dirPaths.size() != files_.size()) {
    SetError(401);
  } else if (CheckFoldersAndItems(dirPaths, work)) {
    ok = ApplyFileProperty(work);
    if (!ok && !StopRequested()) TarnLog(LOG_ERR, "(%s:%d)failed to set file property", kSource, 213);
  }
  work["result"] = ok ? "success" : "fail";
  if (!ok) work["errno"]["code"] = GetError();
  return ok;
}

bool OndelPropertyHandler::ApplyFileProperty(Json::Value& work) {
  PropertyValue record;
  ChangeOwnerRecords owners;
  if (!FillChangeRecord(*Request(), files_.size(), sessionId_.c_str(), loginUser_.c_str(), record, owners,
                        *hooks_)) {
    return false;
  }

  for (unsigned int i = 0; i < files_.size(); ++i) {
    const std::string item = files_[i].asString();
    const int type = ItemFsType(item.c_str());
    if (type < 0) {
      SetErrorNo(work, item.c_str(), errno);
      TarnLog(LOG_ERR, "%s:%d Failed to get the file system statistics of '%s', errno: %m", kSource, 357,
              item.c_str());
      return false;
    }
    if (!CheckFsType(static_cast<_tag_FSTYPE>(type), item, false, work)) continue;

    // Decided per item: an item in another share after one in "photo"
    // gets its mode changed as asked.
    record.photoShare = i < pathInfos_.size() && strcasecmp(pathInfos_[i].shareName.c_str(), "photo") == 0;

    struct stat64 status;
    if (lstat64(item.c_str(), &status) != 0) {
      SetErrorNo(work, item.c_str(), errno);
      return false;
    }
    record.currentUid = status.st_uid;
    record.currentGid = status.st_gid;
    record.currentMode = status.st_mode;
    record.path = item.c_str();
    record.fd = -1;
    record.dirFd = -1;

    if (S_ISDIR(status.st_mode) && (record.ownerRecursive || record.modeRecursive)) {
      if (ChangeProperty(record, work, false)) DirPropertyRecursiveChange(record, work, 0);
    } else {
      ChangeProperty(record, work, false);
    }
    WriteProgress(item.c_str());
    if (StopRequested()) return false;
  }
  return !(work.isMember("errItems") && work["errItems"].size() > 0);
}

}  // namespace Ondel
