/*
 * Turns the path of a request into an open descriptor, once the share's rules allow the login user
 * to reach it. The path is resolved through its parent folder, then the share privilege and the
 * share's state are tested, and only then is the entry opened and its status read. Callers read
 * and write ACLs through this descriptor, so they act on the very object that was checked, even if
 * the name is later given to another.
 */
#include "ondel/acl_entry_access.h"

#include "ondel/list_access.h"
#include "ondel/list_request_form.h"
#include "ondel/module_errors.h"
#include "ondel/share_access.h"
#include "tarn/error.h"

namespace Ondel {

// "path" is used when present; otherwise "real_path" is translated with the login user's share
// roots, where an empty result means it has no request form.
int OpenAclEntry(TARN::APIRequest& request, bool forWriting, AclEntryHandle* entry) {
  std::string path = request.GetParam("path", "").asString();
  if (!request.HasParam("path")) {
    path =
        RequestFormOfRealPath(request.GetParam("real_path", "").asString(), ListShareRoots(request.GetLoginUserName()));
    if (path.empty()) return kErrorUnusablePath;
  }
  return OpenAclEntryAt(request, path, forWriting, entry);
}

int OpenAclEntryAt(TARN::APIRequest& request, std::string path, bool forWriting, AclEntryHandle* entry) {
  const std::string user = request.GetLoginUserName();
  // The record is the folder's; an entry below the share's root is its
  // folder's record and one name beneath it, never a link followed.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/share/dir/file" splits into "/share/dir" and "file"; "/share" has its only slash at 0 and is
  // resolved whole.
  const size_t slash = path.rfind('/');
  const bool belowRoot = slash != std::string::npos && slash > 0;
  const std::string name = belowRoot ? path.substr(slash + 1) : "";
  // The name is appended as plain text below, so a dot name would make the joined path mean
  // another folder.
  if (belowRoot && (name == ".." || name == ".")) return name == ".." ? kErrorPermissionDenied : kErrorUnusablePath;
  if (PathInfoFactory::create(user.c_str(), belowRoot ? path.substr(0, slash) : path, entry->info) == 0) {
    return ErrorOfRefusal(QLIBCErrGet());
  }
  if (belowRoot) {
    const std::string below = entry->info.relativePath.empty() ? name : entry->info.relativePath + "/" + name;
    entry->info.relativePath = below;
    entry->info.realPath += "/" + name;
    entry->info.requestPath += "/" + name;
  }
  if (entry->info.kind == "vshare") return kErrorUnusablePath;
  if (entry->info.kind != "home") {
    const char* privilege = nullptr;
    const int error = ShareListPrivilege(request, entry->info.shareRoot, &privilege);
    if (error != 0) return error;
    if (privilege == nullptr) return kErrorPermissionDenied;
    // Reading needs some privilege on the share, writing needs exactly "rw"; entries of kind
    // "home" skip this test.
    if (forWriting && std::string(privilege) != "rw") return kErrorPermissionDenied;
  }
  ShareState state;
  if (!ReadShareState(ShareRecordName(entry->info.shareName), &state) || state.encrypted) return kErrorShareLocked;

  entry->handle.reset(TarnOpenBeneathShare(entry->info.realPath.c_str(), false, TARN_CHECK_NO_HIDDEN));
  if (!entry->handle.valid()) return ErrorOfRefusal(QLIBCErrGet());
  if (fstat(entry->handle.get(), &entry->status) != 0) return kErrorFailed;
  // A link has no ACL of its own, and the one it points to is not what was
  // checked.
  if (S_ISLNK(entry->status.st_mode)) return kErrorSymbolicLink;
  return 0;
}

}  // namespace Ondel
