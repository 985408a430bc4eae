/*
 * Decides whether the parameters of the get, effective, set and undo calls have a usable form.
 * Each check returns 1 to accept, and at the first bad parameter it stops with what
 * RefuseParameter returns, naming the parameter and the kind of fault. Only the form of an entry
 * spec is tested here; whether its user or group exists is settled in acl_request.cpp. That code
 * parses the same texts again without looking at the parser's verdict, so it depends on these
 * checks having passed.
 */
#include "ondel/acl_checks.h"

#include <string>

#include "ondel/acl_model.h"
#include "ondel/list_checks.h"
#include "ondel/param_refusal.h"
#include "tarn/acl_journal.h"

namespace Ondel {

namespace {

bool HoldsNul(const TARN::APIParameter<std::string>& parameter) {
  return parameter.IsSet() && parameter.Get().find('\0') != std::string::npos;
}

// An absent list passes. The parsed spec is thrown away, since only the parser's empty string,
// meaning no fault, matters. withPerms must match what ReadAclChange uses for the same list: true
// for "modify", false for "remove".
int CheckSpecs(TARN::APIRequest* request, TARN::APIResponse* response, const char* name, bool withPerms) {
  const auto list = request->GetAndCheckUnitArray(name, TARN::PARAM_OPTIONAL, nullptr);
  if (list.IsInvalid()) return RefuseParameter(response, name, "type");
  if (!list.IsSet()) return 1;
  for (const Json::Value& item : list.Get()) {
    if (!item.isString()) return RefuseParameter(response, name, "type");
    AclEntrySpec spec;
    if (!ParseAclEntrySpec(item.asString(), withPerms, &spec).empty())
      return RefuseParameter(response, name, "condition");
  }
  return 1;
}

int CheckFlag(TARN::APIRequest* request, TARN::APIResponse* response, const char* name) {
  if (request->GetAndCheckBool(name, TARN::PARAM_OPTIONAL, nullptr).IsInvalid()) {
    return RefuseParameter(response, name, "type");
  }
  return 1;
}

}  // namespace

int CheckAclGet(TARN::APIRequest* request, TARN::APIResponse* response) {
  return CheckPathOrRealPath(request, response);
}

int CheckAclEffective(TARN::APIRequest* request, TARN::APIResponse* response) {
  if (!CheckPathOrRealPath(request, response)) return 0;
  const auto user = request->GetAndCheckString("user", TARN::PARAM_OPTIONAL, nullptr);
  const auto group = request->GetAndCheckString("group", TARN::PARAM_OPTIONAL, nullptr);
  if (user.IsInvalid()) return RefuseParameter(response, "user", "type");
  if (group.IsInvalid()) return RefuseParameter(response, "group", "type");
  // Exactly one of the two must be set: with neither, "user" is reported as required; with both,
  // "group" is reported as the one too many.
  if (!user.IsSet() && !group.IsSet()) return RefuseParameter(response, "user", "required");
  if (user.IsSet() && group.IsSet()) return RefuseParameter(response, "group", "condition");
  if (HoldsNul(user) || (user.IsSet() && user.Get().empty())) return RefuseParameter(response, "user", "condition");
  if (HoldsNul(group) || (group.IsSet() && group.Get().empty())) return RefuseParameter(response, "group", "condition");
  return 1;
}

int CheckAclSet(TARN::APIRequest* request, TARN::APIResponse* response) {
  if (!CheckPathOrRealPath(request, response)) return 0;
  if (!CheckSpecs(request, response, "modify", true) || !CheckSpecs(request, response, "remove", false)) return 0;
  // The types are settled for all the flags first, so the asBool calls below read values that were
  // accepted as booleans or are absent.
  for (const char* flag :
       {"remove_all", "remove_default", "no_mask", "recursive", "preview", "count_total", "change_hard_links"}) {
    if (!CheckFlag(request, response, flag)) return 0;
  }
  // A preview, a total and hard links are the tree change's alone.
  if (!request->GetParam("recursive", false).asBool()) {
    for (const char* flag : {"preview", "count_total", "change_hard_links"}) {
      if (request->GetParam(flag, false).asBool()) return RefuseParameter(response, flag, "condition");
    }
  }
  return 1;
}

int CheckAclUndo(TARN::APIRequest* request, TARN::APIResponse* response) {
  const auto task = request->GetAndCheckString("taskid", TARN::PARAM_REQUIRED, nullptr);
  // An invalid result that still counts as set was given with the wrong type; one that is not set
  // was left out.
  if (task.IsInvalid()) return RefuseParameter(response, "taskid", task.IsSet() ? "type" : "required");
  // It names a file of the user's task folder: plain characters only.
  if (!TarnAclJournalTaskValid(task.Get())) return RefuseParameter(response, "taskid", "condition");
  return 1;
}

}  // namespace Ondel
