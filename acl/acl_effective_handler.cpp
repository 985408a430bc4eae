/*
 * Answers what a given user or group may do with one entry, and why. The request is read into a
 * subject, the entry is opened as the login user, and DecideAccess turns its ACL into a decision
 * with steps. The same decision is then made for the folders above the entry, because rights on it
 * are of no use by path if one of those cannot be searched. Both findings go into the reply side
 * by side: "read" can be true while "reachable" is false.
 */
#include <string>
#include <vector>

#include "ondel/acl_effective.h"
#include "ondel/acl_entry_access.h"
#include "ondel/acl_handlers.h"
#include "ondel/acl_json.h"
#include "ondel/acl_request.h"
#include "ondel/module_errors.h"
#include "ondel/property_base.h"
#include "tarn/error.h"

namespace Ondel {

namespace {

// For "other" and "superuser" the step's id is only a filler 0, so no id or name is given that
// could be mistaken for an account.
Json::Value StepJson(const AclStep& step) {
  Json::Value json;
  json["rule"] = step.rule;
  if (step.rule != "other" && step.rule != "superuser") {
    const bool isUser = step.rule == "owner" || step.rule == "named_user";
    json["id"] = static_cast<Json::UInt>(step.id);
    json["name"] = isUser ? UserNameJson(step.id) : GroupNameJson(step.id);
  }
  json["matched"] = step.matched;
  json["perm"] = PermText(step.perm);
  json["effective"] = PermText(step.effective);
  return json;
}

// The folders from the share's root down to the entry's own folder that the
// account may not search: with one of them, the entry cannot be reached by
// its path whatever its own ACL grants. 0, or the error number.
int BlockedFolders(const AclEntryHandle& entry, const AclSubject& subject, Json::Value* blocked) {
  *blocked = Json::Value(Json::arrayValue);
  const std::string& relative = entry.info.relativePath;
  std::vector<std::string> folders = {""};
  // For "a/b/c" the list becomes "", "a" and "a/b": the share's root, then the folders above the
  // entry, but not the entry itself.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    folders.push_back(relative.substr(0, slash));
  }
  // When the entry is the share's root, nothing above it within the share needs searching, so the
  // list is emptied.
  if (relative.empty()) folders.clear();
  for (const std::string& folder : folders) {
    const std::string real = entry.info.realRoot + (folder.empty() ? "" : "/" + folder);
    const TarnOwnedFd handle(TarnOpenBeneathShare(real.c_str(), false, TARN_CHECK_NO_HIDDEN));
    struct stat status {};
    AclItems access;
    if (!handle.valid() || fstat(handle.get(), &status) != 0) return kErrorFailed;
    if (TarnAclReadAt(handle.get(), TARN_ACL_ACCESS, &access) != 0) return ACLErrorCode(QLIBCErrGet(), real);
    const AclDecision decision = DecideAccess(access, status.st_uid, status.st_gid, true, subject);
    // On a folder the execute bit is the right to search it. A folder that grants it is skipped;
    // the others are collected without stopping at the first.
    if ((decision.granted & 1) != 0) continue;
    Json::Value item;
    item["path"] = entry.info.shareRoot + (folder.empty() ? "" : "/" + folder);
    item["decidedBy"] = decision.decidedBy;
    item["effective"] = PermText(decision.granted);
    blocked->append(item);
  }
  return 0;
}

}  // namespace

void OndelAclEffectiveHandler::Process() {
  // Anyone may ask about themselves; only an administrator about others,
  // whose rights are theirs to know.
  const bool aboutSelf =
      !Request()->HasParam("group") && Request()->GetParam("user", "").asString() == Request()->GetLoginUserName();
  // This comes before the name is looked up, so a caller who may not ask gets the same error
  // whether or not the account exists. A request with a group never counts as being about oneself.
  if (!Request()->IsAdmin() && !aboutSelf) {
    SetError(kErrorAskingForOthers);
    return;
  }
  AclSubject subject;
  std::string name;
  int error = ReadAclSubject(*Request(), &subject, &name);
  AclEntryHandle entry;
  // Opening goes by the login user's access to the share, not by that of the account asked about.
  if (error == 0) error = OpenAclEntry(*Request(), false, &entry);
  if (error != 0) {
    SetError(error);
    return;
  }
  AclItems access;
  if (TarnAclReadAt(entry.handle.get(), TARN_ACL_ACCESS, &access) != 0) {
    SetError(ACLErrorCode(QLIBCErrGet(), entry.info.realPath));
    return;
  }
  // DecideAccess records its steps in list order, so sorting gives the reply a steady order.
  SortAclItems(&access);
  const bool isFolder = S_ISDIR(entry.status.st_mode);
  const AclDecision decision = DecideAccess(access, entry.status.st_uid, entry.status.st_gid, isFolder, subject);
  Json::Value blocked;
  error = BlockedFolders(entry, subject, &blocked);
  if (error != 0) {
    SetError(error);
    return;
  }

  Json::Value result;
  result["path"] = entry.info.requestPath;
  result["isFolder"] = isFolder;
  result["account"]["type"] = subject.isGroup ? "group" : "user";
  result["account"]["name"] = name;
  // For a group, ReadAclSubject puts that one gid in the list, so the first element exists.
  result["account"]["id"] = static_cast<Json::UInt>(subject.isGroup ? subject.groups[0] : subject.uid);
  result["read"] = (decision.granted & 4) != 0;
  result["write"] = (decision.granted & 2) != 0;
  result["execute"] = (decision.granted & 1) != 0;
  result["effective"] = PermText(decision.granted);
  result["decidedBy"] = decision.decidedBy;
  result["steps"] = Json::Value(Json::arrayValue);
  for (const AclStep& step : decision.steps) result["steps"].append(StepJson(step));
  result["blockedFolders"] = blocked;
  result["reachable"] = blocked.empty();
  SetResponse(result);
}

}  // namespace Ondel
