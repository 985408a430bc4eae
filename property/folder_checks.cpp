#include "ondel/folder_checks.h"
#include "ondel/log_lines.h"

#include <sys/stat.h>

#include <utility>

#include "ondel/module_errors.h"
#include "ondel/share_access.h"
#include "tarn/accounts.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/vfs.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// The item lies in the folder: it is the folder's real path itself or
// continues it with "/" (a prefix ending in "/" needs none).
bool LiesIn(const std::string& item, const std::string& prefix) {
  // The prefix alone is not enough: with "/a/docs", the item "/a/docs2" gets past this line and is
  // refused below, because its next character is '2' and not '/'.
  if (item.compare(0, prefix.size(), prefix) != 0) return false;
  if (item.size() == prefix.size() || (!prefix.empty() && prefix.back() == '/')) return true;
  return item[prefix.size()] == '/';
}

}  // namespace

bool FolderChecks::Run(const Json::Value& dirPaths, Json::Value& files, Json::Value& work,
                       std::vector<PathInfo>& pathInfos, std::vector<CheckedItem>& items) {
  // Every item's handle stays open until its change.
  TarnRaiseOpenFileLimit();
  for (unsigned int i = 0; i < dirPaths.size(); ++i) {
    const std::string folder = dirPaths[i].asString();
    const bool isVirtual = DornLibIsVFSSharePath(folder.c_str()) != 0;
    if (isVirtual && !layerReady_) {
      TARNVFS::InitGlobal(TarnCgiUIDGet(identity_.sessionId.c_str(), identity_.loginUser.c_str()), false);
    }
    if (isVirtual) layerReady_ = true;

    PathInfo info;
    if (PathInfoFactory::create(identity_.loginUser.c_str(), folder, info) == 0) {
      hooks_.SetError(QLIBCErrGet() == TARN_ERR_NOT_FOUND ? kErrorNoSuchEntry : kErrorUnusablePath);
      return false;
    }
    CheckedItem checked;
    if (!CheckItem(i, isVirtual, folder, info, files, checked)) return false;
    pathInfos.push_back(info);
    items.push_back(std::move(checked));

    if (testedShares_.count(info.shareName) != 0) continue;
    testedShares_[info.shareName] = true;
    if (!CheckShare(folder, info.shareName, isVirtual, work)) return false;
    if (hooks_.StopRequested()) return false;
  }
  return true;
}

bool FolderChecks::CheckItem(unsigned int i, bool isVirtual, const std::string& folder, const PathInfo& info,
                             Json::Value& files, CheckedItem& checked) {
  const std::string& prefix = info.realPath;
  const std::string item = files[i].asString();
  if (isVirtual) {
    if (item == info.requestPath) {
      files[i] = prefix;
    } else {
      const size_t slash = item.rfind('/');
      std::string base;
      std::string name;
      if (slash == std::string::npos) {
        // No tail to convert: as unusable as any other path.
        TarnLog(LOG_ERR, "%s:%d Invalid path:%s", kSource, LogLine::kPathInvalid, item.c_str());
        hooks_.SetError(kErrorUnusablePath);
        return false;
      }
      TARNVFS::Utils::GetBaseURI(folder.c_str(), base, true);
      // A name the layer refuses ("..", "/" or NUL inside, bad escapes)
      // would leave the folder itself as the item: refuse it instead.
      if (DornLibVFSConvBack(name, item.substr(slash).c_str(), base.c_str(),
                             TarnCgiUIDGet(identity_.sessionId.c_str(), identity_.loginUser.c_str())) != 0 ||
          name.empty()) {
        TarnLog(LOG_ERR, "%s:%d Invalid path:%s", kSource, LogLine::kPathInvalid, item.c_str());
        hooks_.SetError(kErrorUnusablePath);
        return false;
      }
      files[i] = prefix + name;
    }
  } else if (!LiesIn(item, prefix)) {
    TarnLog(LOG_ERR, "%s:%d Invalid path:%s", kSource, LogLine::kPathInvalid, item.c_str());
    hooks_.SetError(kErrorUnusablePath);
    return false;
  }

  // The name itself first, so that a link is known as a link; then what it
  // points to, which must lie in the share too.
  const std::string entry = files[i].asString();
  TarnOwnedFd named(TarnOpenBeneathShare(entry.c_str(), false, TARN_CHECK_NO_HIDDEN));
  bool resolved = named.valid() && fstat(named.get(), &checked.named) == 0;
  if (resolved && S_ISLNK(checked.named.st_mode)) {
    checked.target.reset(TarnOpenBeneathShare(entry.c_str(), true, TARN_CHECK_NO_HIDDEN));
  } else {
    checked.target = std::move(named);
  }
  resolved = resolved && checked.target.valid() && fstat(checked.target.get(), &checked.resolved) == 0;
  if (!resolved) {
    const int reason = QLIBCErrGet();
    TarnLog(LOG_ERR, "%s:%d Invalid path:%s, reason=[%X]", kSource, LogLine::kEntryInvalid, entry.c_str(), reason);
    hooks_.SetError(reason == TARN_ERR_ACCESS      ? kErrorPermissionDenied
                    : reason == TARN_ERR_NOT_FOUND ? kErrorNoSuchEntry
                                                   : kErrorUnusablePath);
    return false;
  }
  return true;
}

bool FolderChecks::CheckShare(const std::string& folder, const std::string& shareName, bool isVirtual,
                              Json::Value& work) {
  const bool home = IsDirUserHome(shareName.c_str(), nullptr) != 0;
  const SharePrivilegeAnswer answer =
      AskSharePrivilege({identity_.loginUser, identity_.sessionId, identity_.admin}, folder, home);
  if (answer.error == kErrorUnusablePath) {
    TarnLog(LOG_ERR, "(%d) failed to check privilege of path %s, reason=[%d] ", LogLine::kPrivilegeCheckFailed,
            folder.c_str(), answer.libraryError);
  }
  if (answer.error != 0) {
    hooks_.SetError(answer.error);
    return false;
  }
  if (answer.privilege != SharePrivilege::kReadWrite) {
    hooks_.SetError(kErrorPermissionDenied);
    return false;
  }
  if (isVirtual) return true;

  ShareState state;
  if (!ReadShareState(ShareRecordName(shareName), &state) || state.encrypted) {
    hooks_.SetError(kErrorShareLocked);
    return false;
  }
  if (state.readOnly) {
    hooks_.SetError(kErrorPermissionDenied);
    return false;
  }
  if (state.acl) {
    work["errno"]["arg"] = "ACL";
    hooks_.SetError(kErrorShareUsesAcl);
    return false;
  }
  return true;
}

}  // namespace Ondel
