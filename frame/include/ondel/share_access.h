// May this user write in this share: the one rule of every module that
// changes or lists what a share holds, and the one way a share's state is
// read (its record's accessors, never its fields).
#pragma once

#include <string>

namespace Ondel {

enum class SharePrivilege { kNone, kReadOnly, kReadWrite };

// What a DornLibGetPrivilege answer grants: the deny list overrides the
// other lists, level 2 is read-write and 1 read-only. Administrators may do
// everything everywhere.
SharePrivilege PrivilegeOf(bool admin, int level, int flags);

struct ShareAsker {
  std::string user;
  std::string session;
  bool admin = false;
};

// What a privilege lookup found: error 0 with the privilege, or the module
// error (406 no such user, 1811 no such share, 402 the lookup failed
// otherwise, with the library's number in libraryError for the caller's
// log line).
struct SharePrivilegeAnswer {
  int error = 0;
  SharePrivilege privilege = SharePrivilege::kNone;
  int libraryError = 0;
};

// The asker's privilege in the share that holds folder (request form,
// "/NAME/..."). Everyone may write in their own home folder: home skips the
// lookup, as it does for an administrator.
SharePrivilegeAnswer AskSharePrivilege(const ShareAsker& asker, const std::string& folder, bool home);

// The state flags of a share's record.
struct ShareState {
  bool encrypted = false;
  bool readOnly = false;
  bool acl = false;
};

// The share named name ("homes" for the home folders' root), read through
// its record's accessors in the order encrypted, read-only, ACL, each only
// after the earlier ones answered. False when there is no such share or a
// flag does not read.
bool ReadShareState(const std::string& name, ShareState* state);

// The share's record name for a share name of a folder's record: "homes"
// for a user's home folder.
std::string ShareRecordName(const std::string& shareName);

}  // namespace Ondel
