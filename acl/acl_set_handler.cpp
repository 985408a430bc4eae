/*
 * Changes the ACL of one entry, or hands a change of a whole tree, or its undoing, to the tree
 * code. The request is read and the entry opened for writing, then ownership is tested, and only
 * after that do the two ways part. For a single entry the lists are read, changed in memory,
 * written where they differ and read back, all through one descriptor. For a tree the opened entry
 * serves only for the checks.
 */
#include "ondel/acl_entry_access.h"
#include "ondel/acl_handlers.h"
#include "ondel/acl_json.h"
#include "ondel/acl_request.h"
#include "ondel/acl_tree.h"
#include "ondel/module_errors.h"
#include "ondel/property_base.h"
#include "tarn/error.h"
#include "tarn/users.h"

namespace Ondel {

void OndelAclSetHandler::Process() {
  AclChange change;
  int error = ReadAclChange(*Request(), &change);
  AclEntryHandle entry;
  if (error == 0) error = OpenAclEntry(*Request(), true, &entry);
  if (error != 0) {
    SetError(error);
    return;
  }
  // A user who is not an administrator changes the ACLs of their own
  // entries only, whatever a share's lists let them write.
  TarnAccount login;
  // The owner is taken from the status of the opened descriptor. A login name that cannot be
  // looked up is refused as well.
  if (!Request()->IsAdmin() &&
      (!TarnAccountByName(Request()->GetLoginUserName(), &login) || login.uid != entry.status.st_uid)) {
    SetError(kErrorNotEntryOwner);
    return;
  }
  if (Request()->GetParam("recursive", false).asBool()) {
    // Refused here rather than at every entry of the tree.
    AclItems access;
    AclItems defaults;
    // A trial run on empty lists whose result is dropped. Passing true for isFolder lets default
    // entries through, since a tree may hold folders, so a removed base entry is the one refusal
    // that can come back.
    if (ApplyAclChange(change, true, true, &access, &defaults) == AclChangeRefusal::kBaseEntryRemoved) {
      SetError(kErrorBaseAclEntry);
      return;
    }
    AclTreeRequest asked;
    asked.change = change;
    asked.administrator = isAdmin_;
    asked.preview = Request()->GetParam("preview", false).asBool();
    asked.countTotal = Request()->GetParam("count_total", false).asBool();
    asked.changeHardLinked = Request()->GetParam("change_hard_links", false).asBool();
    asked.loginUser = loginUser_;
    entry.handle.reset();  // the child resolves the entry again
    // The handler itself is passed along and this method sets no response of its own, so the
    // answer is left to that call.
    StartAclTreeSet(*Request(), asked, *this);
    return;
  }
  const int fd = entry.handle.get();
  const bool isFolder = S_ISDIR(entry.status.st_mode);
  AclItems access;
  AclItems defaults;
  if (TarnAclReadAt(fd, TARN_ACL_ACCESS, &access) != 0 ||
      (isFolder && TarnAclReadAt(fd, TARN_ACL_DEFAULT, &defaults) != 0)) {
    SetError(ACLErrorCode(QLIBCErrGet(), entry.info.realPath));
    return;
  }
  SortAclItems(&access);
  SortAclItems(&defaults);
  // The lists as read are kept for the comparison below, which needs both sides sorted;
  // ApplyAclChange sorts the copies.
  AclItems newAccess = access;
  AclItems newDefaults = defaults;
  // Any one of the three execute bits is enough for an X in the request to grant execute.
  const bool hasExecute = (entry.status.st_mode & 0111) != 0;
  switch (ApplyAclChange(change, isFolder, hasExecute, &newAccess, &newDefaults)) {
    case AclChangeRefusal::kDefaultOnFile:
      SetError(kErrorDefaultAclOnFile);
      return;
    case AclChangeRefusal::kBaseEntryRemoved:
      SetError(kErrorBaseAclEntry);
      return;
    case AclChangeRefusal::kNone:
      break;
  }
  const bool accessChanged = !SameAclItems(access, newAccess);
  const bool defaultChanged = isFolder && !SameAclItems(defaults, newDefaults);
  // A list that came out the same is not written, so repeating a request writes nothing. The
  // default list is written only after the access list, if that changed, was stored.
  if ((accessChanged && TarnAclWriteAt(fd, TARN_ACL_ACCESS, newAccess) != 0) ||
      (defaultChanged && TarnAclWriteAt(fd, TARN_ACL_DEFAULT, newDefaults) != 0)) {
    SetError(ACLErrorCode(QLIBCErrGet(), entry.info.realPath));
    return;
  }
  // What the kernel kept is what the reply says.
  AclItems storedAccess;
  AclItems storedDefaults;
  struct stat status {};
  // The status is read again as well, since storing an access ACL can change the mode bits.
  if (TarnAclReadAt(fd, TARN_ACL_ACCESS, &storedAccess) != 0 ||
      (isFolder && TarnAclReadAt(fd, TARN_ACL_DEFAULT, &storedDefaults) != 0) || fstat(fd, &status) != 0) {
    SetError(ACLErrorCode(QLIBCErrGet(), entry.info.realPath));
    return;
  }
  SortAclItems(&storedAccess);
  SortAclItems(&storedDefaults);
  Json::Value result;
  result["path"] = entry.info.requestPath;
  // Tells whether the request altered a list, judged by the lists before and after the change in
  // memory, not by those read back.
  result["changed"] = accessChanged || defaultChanged;
  result["access"] = AclItemsJson(storedAccess, status);
  if (isFolder) result["default"] = AclItemsJson(storedDefaults, status);
  SetResponse(result);
}

// The task id has the form CheckAclUndo demands. Whose entries may be restored is not decided
// here; the administrator flag is passed on for that call to use.
void OndelAclUndoHandler::Process() {
  StartAclUndo(*Request(), Request()->GetParam("taskid", "").asString(), isAdmin_, *this);
}

}  // namespace Ondel
