/*
 * Holds the modules' error numbers with their meanings and looks one up by its number. The table
 * is constant data, so lookups need no setup and share no changing state. A new number needs its
 * constant in the header and a row here, since the lookup knows only the rows.
 */
#include "ondel/module_errors.h"

namespace Ondel {

// Rows stay in increasing order with no number twice. The lookup does not depend on the order, but
// with a number repeated it would return only the first of its rows. The header's extern
// declaration is what makes this const array visible to other source files.
const ModuleErrorRow kModuleErrorTable[] = {
    {kErrorUnnumbered, "the change stopped without a number (a local owner not found, a stop)"},
    {kErrorParameter, "a parameter is missing, of the wrong type or outside its allowed set"},
    {kErrorNoSuchMethod, "the module has no such method"},
    {kErrorFailed, "the entry cannot be read or changed, or the task could not be started or recorded"},
    {kErrorUnusablePath, "an unusable folder or item: outside its folder or share, or on another mount"},
    {kErrorAcl, "the access control list could not be read or changed"},
    {kErrorNoSuchUser, "the login user is unknown, or has no read-write privilege"},
    {kErrorPermissionDenied, "permission denied: the identity switch or the call was refused"},
    {kErrorNoSuchPathPart, "no such entry: a part of the path is not a folder, or the ACL call found none"},
    {kErrorRemoteSilent, "a remote mount does not answer"},
    {kErrorReadOnlyFs, "a read-only or image file system, or a damaged access control list"},
    {kErrorAclNoPrincipal, "an access control list entry names a user or group that does not exist"},
    {kErrorNotRegularFile, "not a regular file"},
    {kErrorFsWithoutAcl, "the file system has no access control lists"},
    {kErrorFsTypeRefused, "a file system of an unknown, pseudo or system type"},
    {kErrorRemoteFs, "a remote file system"},
    {kErrorShareLocked, "the share is locked (encrypted) or cannot be used"},
    {kErrorShareUsesAcl, "the share is managed by access control lists"},
    {kErrorOwnerNotInDomain, "the owner was not found in the domain"},
    {kErrorGroupNotInDomain, "the group was not found in the domain"},
    {kErrorUserMountSilent, "a user-space mount does not answer"},
    {kErrorChildLost, "the background child ended without storing its result"},
    {kErrorStoreFull, "the task store's file system is full"},
    {kErrorJournal, "the journal of changes could not be written"},
    {kErrorNoSuchChange, "the change is not in the login user's journal"},
    {kErrorAlreadyUndone, "the change has been undone already"},
    {kErrorStillRunning, "the change is still running"},
    {kErrorHardLinked, "a file with other hard links, left unchanged"},
    {kErrorUndoRunning, "another undo is putting the change back"},
    {kErrorTooManyItems, "more items than one change takes"},
    {kErrorJournalUnreadable, "part of the change's journal does not read"},
    {kErrorStopNotRemoved, "the task's record could not be removed"},
    {kErrorNotEntryOwner, "not the entry's owner: only administrators change other owners' ACLs"},
    {kErrorAskingForOthers, "only administrators ask what another account may do"},
    {kErrorDefaultAclOnFile, "a default ACL on an entry that is not a folder"},
    {kErrorBaseAclEntry, "the owner, owning group and other entries cannot be removed"},
    {kErrorSymbolicLink, "a symbolic link, which has no ACL of its own"},
    {kErrorNoSuchEntry, "no such file, folder or share"},
};
// Worked out from the array, so it follows when a row is added: three rows of 16 bytes give 48 /
// 16 = 3. Other files need it because the header declares the table without a size.
const size_t kModuleErrorCount = sizeof kModuleErrorTable / sizeof kModuleErrorTable[0];

// Goes through the rows until one matches: 403 finds its row, while 404 has none and gives
// nullptr. Number 0 has a row too, so a non-null answer alone does not mean a numbered error.
const ModuleErrorRow* FindModuleError(int code) {
  for (const ModuleErrorRow& row : kModuleErrorTable) {
    // The loop variable is a reference, so this address points into the table and stays valid for
    // the whole run; with a copy it would dangle.
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace Ondel
