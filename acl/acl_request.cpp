/*
 * Reads the parameters of a request into the structures that the ACL code works with, turning
 * names into ids. It expects parameters that passed the checks in acl_checks.cpp, and reports an
 * unknown user or group as kErrorAclNoPrincipal. On an error the output may be partly filled and
 * must not be used.
 */
#include "ondel/acl_request.h"

#include <cstdlib>

#include "ondel/module_errors.h"
#include "tarn/users.h"

namespace Ondel {

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A name is tried first, so a group called "100" wins over gid 100; digits are taken as an id only
// when no such name exists. This lets entries of deleted accounts be named.
bool LookUpId(const AclEntrySpec& spec, uint32_t* id) {
  if (spec.tag == TARN_ACL_USER) {
    TarnAccount account;
    if (TarnAccountByName(spec.name, &account)) {
      *id = account.uid;
      return true;
    }
  } else {
    gid_t gid = 0;
    if (TarnGroupIdByName(spec.name, &gid)) {
      *id = gid;
      return true;
    }
  }
  if (!AllDigits(spec.name)) return false;
  // At most ten digits reach this point, so the number cannot overflow 64 bits, and the range test
  // can be made before narrowing.
  const unsigned long long number = strtoull(spec.name.c_str(), nullptr, 10);
  // The id the kernel takes for "none" names no entry.
  if (number >= 0xFFFFFFFFull) return false;
  *id = static_cast<uint32_t>(number);
  return true;
}

int ReadSpecs(const Json::Value& list, bool withPerms, std::vector<AclEntrySpec>* specs) {
  for (const Json::Value& text : list) {
    AclEntrySpec spec;
    // The verdict is ignored because CheckSpecs has already parsed the same text with the same
    // withPerms.
    ParseAclEntrySpec(text.asString(), withPerms, &spec);
    if ((spec.tag == TARN_ACL_USER || spec.tag == TARN_ACL_GROUP) && !LookUpId(spec, &spec.id))
      return kErrorAclNoPrincipal;
    specs->push_back(spec);
  }
  return 0;
}

}  // namespace

int ReadAclChange(const TARN::APIRequest& request, AclChange* change) {
  change->removeAll = request.GetParam("remove_all", false).asBool();
  change->removeDefault = request.GetParam("remove_default", false).asBool();
  change->keepMask = request.GetParam("no_mask", false).asBool();
  const int error = ReadSpecs(request.GetParam("remove", Json::arrayValue), false, &change->remove);
  return error != 0 ? error : ReadSpecs(request.GetParam("modify", Json::arrayValue), true, &change->modify);
}

// Unlike in entry specs, a number is not accepted as an id here. A group subject holds just its
// own gid, while a user gets all the groups TarnAccountGroups reports.
int ReadAclSubject(const TARN::APIRequest& request, AclSubject* subject, std::string* name) {
  if (request.HasParam("group")) {
    *name = request.GetParam("group", "").asString();
    gid_t gid = 0;
    if (!TarnGroupIdByName(*name, &gid)) return kErrorAclNoPrincipal;
    subject->isGroup = true;
    subject->groups = {gid};
    return 0;
  }
  *name = request.GetParam("user", "").asString();
  TarnAccount account;
  if (!TarnAccountByName(*name, &account) || !TarnAccountGroups(account, &subject->groups)) return kErrorAclNoPrincipal;
  subject->uid = account.uid;
  return 0;
}

}  // namespace Ondel
