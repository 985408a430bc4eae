/*
 * Works out what a user may do in a share and reads a share's state flags. Library answers are
 * turned into module errors or a plain false, so callers need not know the library's numbers.
 */
#include "ondel/share_access.h"

#include "ondel/module_errors.h"
#include "tarn/dornlib.h"
#include "tarn/path.h"
#include "tarn/share.h"

namespace Ondel {

SharePrivilege PrivilegeOf(bool admin, int level, int flags) {
  if (admin) return SharePrivilege::kReadWrite;
  // Tested before the level: level 2 with the denied flag still gives kNone.
  if ((flags & TARN_PRIVILEGE_DENIED) != 0) return SharePrivilege::kNone;
  if (level >= 2) return SharePrivilege::kReadWrite;
  if (level == 1) return SharePrivilege::kReadOnly;
  return SharePrivilege::kNone;
}

SharePrivilegeAnswer AskSharePrivilege(const ShareAsker& asker, const std::string& folder, bool home) {
  SharePrivilegeAnswer answer;
  if (asker.admin || home) {
    answer.privilege = SharePrivilege::kReadWrite;
    return answer;
  }
  int level = 0;
  int flags = 0;
  if (DornLibGetPrivilege(folder.c_str(), asker.user.c_str(), asker.session.c_str(), &level, &flags) == 0) {
    answer.privilege = PrivilegeOf(false, level, flags);
    return answer;
  }
  answer.libraryError = DornLibGetErr();
  // The library's 408 becomes 1811 here, not the module's own 408, which means something else.
  answer.error = answer.libraryError == 406   ? kErrorNoSuchUser
                 : answer.libraryError == 408 ? kErrorNoSuchEntry
                                              : kErrorUnusablePath;
  return answer;
}

bool ReadShareState(const std::string& name, ShareState* state) {
  TarnShare* share = nullptr;
  int encrypted = 0;
  int readOnly = 0;
  int acl = 0;
  // Stops at the first call that fails, so no flag is read from a share that was not found.
  const bool read = TARNShareGet(name.c_str(), &share) >= 0 && QLIBShareIsEncryptedGet(share, &encrypted) >= 0 &&
                    QLIBShareIsReadOnlyGet(share, &readOnly) >= 0 && QLIBShareACLStatusGet(share, &acl) >= 0;
  TARNShareFree(share);
  if (!read) return false;
  // Written only after every read succeeded; on failure the caller's state is left as it was.
  state->encrypted = encrypted != 0;
  state->readOnly = readOnly != 0;
  state->acl = acl != 0;
  return true;
}

std::string ShareRecordName(const std::string& shareName) {
  return IsDirUserHome(shareName.c_str(), nullptr) != 0 ? "homes" : shareName;
}

}  // namespace Ondel
