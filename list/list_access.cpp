/*
 * Settles whether the login user may list a folder, and opens it once that is clear.
 * OpenFolderForListing resolves the request form into a PathInfo, asks for the share privilege,
 * checks the share's lock state, and only then opens the folder beneath its share. Each step
 * returns early with a module error number, platform errors being translated by ErrorOfRefusal,
 * and 0 means success.
 */
#include "ondel/list_access.h"

#include <unistd.h>

#include "ondel/list_log_lines.h"
#include "ondel/module_errors.h"
#include "ondel/share_access.h"
#include "tarn/error.h"
#include "tarn/folder_entries.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/share.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.List";

// 446 when the share holding info is locked (or its record unusable).
int ShareStateError(const PathInfo& info) {
  ShareState state;
  // A state that can't be read counts as locked: 0 needs both a successful read and encrypted
  // being false.
  return ReadShareState(ShareRecordName(info.shareName), &state) && !state.encrypted ? 0 : kErrorShareLocked;
}

const char* PrivilegeWord(SharePrivilege privilege) {
  switch (privilege) {
    case SharePrivilege::kReadWrite:
      return "rw";
    case SharePrivilege::kReadOnly:
      return "ro";
    case SharePrivilege::kNone:
      break;
  }
  return nullptr;
}

}  // namespace

int ErrorOfRefusal(int platformError) {
  switch (platformError) {
    case TARN_ERR_NOT_FOUND:
      return kErrorNoSuchEntry;
    case TARN_ERR_ACCESS:
      return kErrorPermissionDenied;
    case TARN_ERR_INVALID:
      return kErrorUnusablePath;
    default:
      return kErrorFailed;
  }
}

const char* ListPrivilege(bool admin, int level, int flags) { return PrivilegeWord(PrivilegeOf(admin, level, flags)); }

int ShareListPrivilege(TARN::APIRequest& request, const std::string& folder, const char** privilege) {
  const SharePrivilegeAnswer answer =
      AskSharePrivilege({request.GetLoginUserName(), request.GetSessionID(), request.IsAdmin()}, folder, false);
  if (answer.error == kErrorUnusablePath) {
    TarnLog(LOG_ERR, "%s:%d failed to check privilege of path %s, reason=[%d]", kSource,
            ListLogLine::kPrivilegeCheckFailed, TarnEscapeBytes(folder).c_str(), answer.libraryError);
  }
  // *privilege is left untouched on an error, so callers test the return value first; 0 with
  // nullptr means the share was found but grants nothing.
  if (answer.error != 0) return answer.error;
  *privilege = PrivilegeWord(answer.privilege);
  return 0;
}

std::vector<ListShareRoot> ListShareRoots(const std::string& user) {
  std::vector<ListShareRoot> roots;
  for (const TarnShare& share : TarnShareList()) {
    if (share.kind == TARN_SHARE_ORDINARY) roots.push_back({"/" + share.name, share.path});
    // Without a user this root would end in "/" and take in everybody's home folder, so it is left
    // out.
    if (share.kind == TARN_SHARE_HOMES && !user.empty()) roots.push_back({"/home", share.path + "/" + user});
  }
  return roots;
}

int OpenFolderForListing(TARN::APIRequest& request, const std::string& folder, PathInfo* info, int* fd) {
  const std::string user = request.GetLoginUserName();
  // create answers 0 on failure, the reverse of this function's own convention.
  if (PathInfoFactory::create(user.c_str(), folder, *info) == 0) return ErrorOfRefusal(QLIBCErrGet());
  // Names below a virtual share are in the remote layer's form, not bytes
  // of a local folder.
  if (info->kind == "vshare") return kErrorUnusablePath;

  // A home folder is not asked for a share privilege; the lock check and the open below still
  // apply to it.
  if (info->kind != "home") {
    const char* privilege = nullptr;
    const int error = ShareListPrivilege(request, folder, &privilege);
    if (error != 0) return error;
    if (privilege == nullptr) return kErrorPermissionDenied;
  }
  const int state = ShareStateError(*info);
  if (state != 0) return state;

  // The handle of what the check resolved is the folder that is read.
  const TarnOwnedFd handle(TarnOpenBeneathShare(info->realPath.c_str(), true, TARN_CHECK_NO_HIDDEN));
  if (handle.get() < 0) return ErrorOfRefusal(QLIBCErrGet());
  *fd = TarnFolderOpenForReading(handle.get());
  // This second descriptor outlives the call, while handle closes its own on return. On failure
  // *fd is negative and the caller has nothing to close.
  if (*fd < 0) return ErrorOfRefusal(QLIBCErrGet());
  return 0;
}

}  // namespace Ondel
