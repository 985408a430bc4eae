/*
 * Replies with an entry's owner, group, mode and sorted ACLs. The entry is opened for reading
 * through OpenAclEntry, and its lists are read from that descriptor; a failure at either step ends
 * the call with an error and no partial result.
 */
#include <cstdio>

#include "ondel/acl_entry_access.h"
#include "ondel/acl_handlers.h"
#include "ondel/acl_json.h"
#include "ondel/property_base.h"
#include "tarn/error.h"

namespace Ondel {

void OndelAclGetHandler::Process() {
  AclEntryHandle entry;
  const int error = OpenAclEntry(*Request(), false, &entry);
  if (error != 0) {
    SetError(error);
    return;
  }
  const bool isFolder = S_ISDIR(entry.status.st_mode);
  AclItems access;
  AclItems defaults;
  // Only a folder is asked for a default ACL; for a file the list stays empty.
  if (TarnAclReadAt(entry.handle.get(), TARN_ACL_ACCESS, &access) != 0 ||
      (isFolder && TarnAclReadAt(entry.handle.get(), TARN_ACL_DEFAULT, &defaults) != 0)) {
    SetError(ACLErrorCode(QLIBCErrGet(), entry.info.realPath));
    return;
  }
  SortAclItems(&access);
  SortAclItems(&defaults);

  char mode[8];
  // Masking with 07777 drops the file type and keeps the special bits: a folder with 042770 is
  // shown as "2770".
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.status.st_mode & 07777));
  Json::Value result;
  result["path"] = entry.info.requestPath;
  result["isFolder"] = isFolder;
  result["mode"] = mode;
  result["owner"]["id"] = static_cast<Json::UInt>(entry.status.st_uid);
  result["owner"]["name"] = UserNameJson(entry.status.st_uid);
  result["group"]["id"] = static_cast<Json::UInt>(entry.status.st_gid);
  result["group"]["name"] = GroupNameJson(entry.status.st_gid);
  result["extended"] = AclIsExtended(access);
  result["access"] = AclItemsJson(access, entry.status);
  // A folder without a default ACL gives an empty list, while a file has no "default" key at all.
  if (isFolder) result["default"] = AclItemsJson(defaults, entry.status);
  SetResponse(result);
}

}  // namespace Ondel
