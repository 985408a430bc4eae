/*
 * Decides what a caller may do in a share and turns a folder's request form into an open
 * descriptor. OpenFolderForListing resolves the path first, because the later checks go by the
 * kind and share that the resolution finds, and opens the folder last. Each step that fails ends
 * the call with its own error number.
 */
#include "ondel/list_access.h"

#include <unistd.h>

#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/folder_entries.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/share.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.List";

// The platform error is kept per process, so callers fetch it right after the failing call, before
// another can replace it.
int ErrorOfRefusal(int platformError) {
  switch (platformError) {
    case TARN_ERR_NOT_FOUND:
      return 1811;
    case TARN_ERR_ACCESS:
      return 407;
    case TARN_ERR_INVALID:
      return 402;
    default:
      return 401;
  }
}

// 446 when the share holding info is locked (or its record unusable).
int ShareStateError(const PathInfo& info) {
  TARN_SHARE* share = nullptr;
  int encrypted = 0;
  // A home folder's record is looked up as "homes" rather than by its shareName, and a failed
  // lookup counts as locked.
  const bool usable = TARNShareGet(info.kind == "home" ? "homes" : info.shareName.c_str(), &share) == 0 &&
                      QLIBShareIsEncryptedGet(share, &encrypted) == 0;
  TARNShareFree(share);
  return usable && encrypted == 0 ? 0 : 446;
}

}  // namespace

const char* ListPrivilege(bool admin, int level, int flags) {
  // The order decides: an administrator with the deny flag still gets "rw", while level 2 with
  // that flag gets nullptr.
  if (admin) return "rw";
  if ((flags & TARN_PRIVILEGE_DENIED) != 0) return nullptr;
  if (level >= 2) return "rw";
  if (level == 1) return "ro";
  return nullptr;
}

int ShareListPrivilege(TARN::APIRequest& request, const std::string& folder, const char** privilege) {
  int level = 0;
  int flags = 0;
  // For an administrator the lookup is skipped and both numbers stay 0. A return of 0 can still
  // leave *privilege null, so callers test both.
  if (!request.IsAdmin() && DornLibGetPrivilege(folder.c_str(), request.GetLoginUserName().c_str(),
                                                request.GetSessionID().c_str(), &level, &flags) != 0) {
    const int error = DornLibGetErr();
    if (error == 406) return 406;
    if (error == 408) return 1811;
    TarnLog(LOG_ERR, "%s:%d failed to check privilege of path %s, reason=[%d]", kSource, __LINE__,
            TarnEscapeBytes(folder).c_str(), error);
    return 402;
  }
  *privilege = ListPrivilege(request.IsAdmin(), level, flags);
  return 0;
}

std::vector<ListShareRoot> ListShareRoots(const std::string& user) {
  std::vector<ListShareRoot> roots;
  for (const TARN_SHARE& share : TarnShareList()) {
    if (share.kind == TARN_SHARE_ORDINARY) roots.push_back({"/" + share.name, share.path});
    // Without a user the root would be the whole homes folder, so none is added.
    if (share.kind == TARN_SHARE_HOMES && !user.empty()) roots.push_back({"/home", share.path + "/" + user});
  }
  return roots;
}

int OpenFolderForListing(TARN::APIRequest& request, const std::string& folder, PathInfo* info, int* fd) {
  const std::string user = request.GetLoginUserName();
  if (PathInfoFactory::create(user.c_str(), folder, *info) == 0) return ErrorOfRefusal(QLIBCErrGet());
  // Names below a virtual share are in the remote layer's form, not bytes
  // of a local folder.
  if (info->kind == "vshare") return 402;

  if (info->kind != "home") {
    const char* privilege = nullptr;
    const int error = ShareListPrivilege(request, folder, &privilege);
    if (error != 0) return error;
    if (privilege == nullptr) return 407;
  }
  const int state = ShareStateError(*info);
  if (state != 0) return state;

  // The handle of what the check resolved is the folder that is read.
  const OwnedFd handle(TarnOpenBeneathShare(info->realPath.c_str(), true, TARN_CHECK_NO_HIDDEN));
  if (handle.get() < 0) return ErrorOfRefusal(QLIBCErrGet());
  *fd = TarnFolderOpenForReading(handle.get());
  if (*fd < 0) return ErrorOfRefusal(QLIBCErrGet());
  return 0;
}

}  // namespace Ondel
