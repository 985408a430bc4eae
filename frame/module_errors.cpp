#include "ondel/module_errors.h"

namespace Ondel {

const ModuleErrorRow kModuleErrorTable[] = {
    {0, "the change stopped without a number (a local owner not found, a stop)"},
    {120, "a parameter is missing, of the wrong type or outside its allowed set"},
    {400, "the module has no such method"},
    {401, "the entry cannot be read or changed, or the task could not be started or recorded"},
    {402, "an unusable folder or item: outside its folder or share, or on another mount"},
    {403, "the access control list could not be read or changed"},
    {406, "the login user is unknown, or has no read-write privilege"},
    {407, "permission denied: the identity switch or the call was refused"},
    {408, "no such entry: a part of the path is not a folder, or the ACL call found none"},
    {410, "a remote mount does not answer"},
    {411, "a read-only or image file system, or a damaged access control list"},
    {416, "an access control list entry names a user or group that does not exist"},
    {422, "not a regular file"},
    {443, "the file system has no access control lists"},
    {444, "a file system of an unknown, pseudo or system type"},
    {445, "a remote file system"},
    {446, "the share is locked (encrypted) or cannot be used"},
    {447, "the share is managed by access control lists"},
    {448, "the owner was not found in the domain"},
    {449, "the group was not found in the domain"},
    {451, "a user-space mount does not answer"},
    {460, "the background child ended without storing its result"},
    {461, "the task store's file system is full"},
    {462, "the journal of changes could not be written"},
    {463, "the change is not in the login user's journal"},
    {464, "the change has been undone already"},
    {465, "the change is still running"},
    {466, "a file with other hard links, left unchanged"},
    {467, "another undo is putting the change back"},
    {468, "more items than one change takes"},
    {469, "part of the change's journal does not read"},
    {470, "the task's record could not be removed"},
    {472, "not the entry's owner: only administrators change other owners' ACLs"},
    {473, "only administrators ask what another account may do"},
    {474, "a default ACL on an entry that is not a folder"},
    {475, "the owner, owning group and other entries cannot be removed"},
    {476, "a symbolic link, which has no ACL of its own"},
    {1811, "no such file, folder or share"},
};
const size_t kModuleErrorCount = sizeof kModuleErrorTable / sizeof kModuleErrorTable[0];

const ModuleErrorRow* FindModuleError(int code) {
  for (const ModuleErrorRow& row : kModuleErrorTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace Ondel
