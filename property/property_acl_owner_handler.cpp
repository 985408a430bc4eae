#include "ondel/property_acl_owner_handler.h"
#include "ondel/log_lines.h"

#include <cstdio>
#include <cstring>

#include "ondel/module_errors.h"
#include "tarn/acl.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/fs.h"
#include "tarn/log.h"
#include "tarn/real_names.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property.ACLOwner";
constexpr size_t kAccountNameSize = 492;
constexpr size_t kDisplayNameSize = 493;

}  // namespace

void OndelPropertyACLOwnerHandler::Process() {
  char account[kAccountNameSize];
  char display[kDisplayNameSize];
  memset(account, 0, sizeof account);
  memset(display, 0, sizeof display);
  Json::Value result;
  const std::string path = Request()->GetParam("file", "").asString();
  TarnACLEntry entry;
  memset(&entry, 0, sizeof entry);

  if (DornLibUGIDSet(sessionId_.c_str(), loginUser_.c_str()) != 0) {
    TarnLog(LOG_ERR, "%s(%d) : failed to set UGID for id=%s of user=%s", kSource, LogLine::kAclOwnerSwitchFailed,
            sessionId_.c_str(), loginUser_.c_str());
    SetError(kErrorPermissionDenied);
    return;
  }

  // A NUL byte would cut the path short and answer for another file.
  if (path.find('\0') != std::string::npos) {
    SetError(kErrorFailed);
    return;
  }

  TarnACLOwnerId ownerId;
  memset(&ownerId, 0, sizeof ownerId);
  if (TARNACLOwnerIdGet(path.c_str(), &ownerId) != 0) {
    TARNACLSetErrorHdl();
    return;
  }

  // Only kind 4 is looked up as a group; any kind but 1 is reported as one.
  const bool groupLookup = ownerId.kind == TARN_ACL_OWNER_GROUP;
  const char* type = ownerId.kind == TARN_ACL_OWNER_USER ? "user" : "group";
  const int accountFound = groupLookup ? TARNACLGroupNameGetByGid(ownerId.id, account, sizeof account)
                                       : TARNACLUserNameGetByUid(ownerId.id, account, sizeof account);
  if (accountFound < 0) {
    snprintf(display, sizeof display, "%u", ownerId.id);
  } else {
    const int displayFound = groupLookup ? QLIBGroupRealNameGet(account, display, sizeof display)
                                         : QLIBUserRealNameGet(account, display, sizeof display);
    if (displayFound < 0) snprintf(display, sizeof display, "%s", account);
  }
  display[sizeof display - 1] = '\0';

  const OWNER owner(type, display);
  result["name"] = owner.name;
  result["type"] = owner.type;
  result["value"] = owner.value;
  const bool isSelf = owner.type == "user" && loginUser_ == owner.name;

  if (TARNACLAceFromStr(TARN_ACL_TEXT_PERMISSIONS, "o", &entry) < 0) {
    SetError(kErrorFailed);
    return;
  }
  const int held = TARNACLPermCheck(path.c_str(), entry.permission);
  const int platformError = QLIBCErrGet();

  bool hasPrivilege = false;
  if (held > 0) {
    hasPrivilege = true;
  } else if (held == 0) {
    if (platformError != TARN_ERR_ACCESS) {
      SetError(kErrorFailed);
      return;
    }
  } else {
    // The file-system test runs before the error is looked at, and a refusal
    // it sets is replaced by the reply below: the answer is then "no".
    const int fsType = TARNGetFSType(path.c_str(), 0);
    const bool fsUsable = fsType >= 0 && CheckFsType(static_cast<_tag_FSTYPE>(fsType), path, true);
    if (platformError != TARN_ERR_ACL_UNSUPPORTED) {
      SetError(kErrorFailed);
      return;
    }
    hasPrivilege = fsUsable && (isAdmin_ || isSelf);
  }

  result["hasPrivilege"] = hasPrivilege;
  SetResponse(result);
}

}  // namespace Ondel
