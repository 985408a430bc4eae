/*
 * Works out which rights an access ACL gives one user or group, and records the entries looked at
 * on the way. The classes are tried in a fixed order: superuser, owner, named user, the groups,
 * then other, and the first that matches decides alone. A later class is not consulted even if it
 * would grant more. The function works on the values it is handed and reads no file, so the
 * handler can use it for the entry and for the folders above it.
 */
#include "ondel/acl_effective.h"

#include <algorithm>

namespace Ondel {

namespace {

bool InGroups(const AclSubject& subject, gid_t gid) {
  return std::find(subject.groups.begin(), subject.groups.end(), gid) != subject.groups.end();
}

// Returns the first entry with the tag, so it suits tags that occur once; a missing entry counts
// as no rights.
uint16_t PermOf(const AclItems& access, uint16_t tag) {
  for (const TarnAclItem& item : access) {
    if (item.tag == tag) return item.perm;
  }
  return 0;
}

}  // namespace

AclDecision DecideAccess(const AclItems& access, uid_t ownerUid, gid_t ownerGid, bool isFolder,
                         const AclSubject& subject) {
  AclDecision decision;
  const bool hasMask =
      std::any_of(access.begin(), access.end(), [](const TarnAclItem& item) { return item.tag == TARN_ACL_MASK; });
  const uint16_t mask = hasMask ? AclMaskOf(access) : 7;
  auto decide = [&](const std::string& rule, uint16_t granted) {
    decision.decidedBy = rule;
    decision.granted = granted;
    return decision;
  };

  if (!subject.isGroup && subject.uid == 0) {
    // The override reads and writes anything; it executes a file only when
    // someone may, as the mode's execute bits (the mask's, with one) say.
    const uint16_t groupClass = PermOf(access, hasMask ? TARN_ACL_MASK : TARN_ACL_GROUP_OBJ);
    // With modes 0644 no execute bit is set and the result is 6; with 0744 the owner's bit makes
    // it 7. A folder gets 7 whatever its bits.
    const bool anyExecute =
        ((PermOf(access, TARN_ACL_USER_OBJ) | groupClass | PermOf(access, TARN_ACL_OTHER)) & 1) != 0;
    const uint16_t granted = static_cast<uint16_t>(6 | (isFolder || anyExecute ? 1 : 0));
    decision.steps.push_back({"superuser", 0, true, granted, granted});
    return decide("superuser", granted);
  }
  if (!subject.isGroup) {
    const uint16_t perm = PermOf(access, TARN_ACL_USER_OBJ);
    const bool owner = subject.uid == ownerUid;
    // The owner's rights are not cut by the mask, so perm and effective are the same in this step.
    decision.steps.push_back({"owner", ownerUid, owner, perm, perm});
    if (owner) return decide("owner", perm);
    for (const TarnAclItem& item : access) {
      if (item.tag != TARN_ACL_USER || item.id != subject.uid) continue;
      // An entry of rwx (7) under a mask of r-x (5) gives 5. Even a result of 0 ends the search
      // here.
      const uint16_t effective = item.perm & mask;
      decision.steps.push_back({"named_user", item.id, true, item.perm, effective});
      return decide("named_user", effective);
    }
  }
  // Every group entry that matches counts: a right is granted when one of
  // them holds it and the mask lets it through.
  bool groupMatched = false;
  uint16_t groupGranted = 0;
  for (const TarnAclItem& item : access) {
    const bool owning = item.tag == TARN_ACL_GROUP_OBJ;
    if (!owning && item.tag != TARN_ACL_GROUP) continue;
    const gid_t gid = owning ? ownerGid : item.id;
    const bool matched = InGroups(subject, gid);
    const uint16_t effective = item.perm & mask;
    // Groups that do not match are recorded too, so the steps show why they gave nothing.
    decision.steps.push_back({owning ? "owning_group" : "named_group", gid, matched, item.perm, effective});
    if (!matched) continue;
    groupMatched = true;
    groupGranted |= effective;
  }
  // A matching group decides even when it grants 0; falling through to other would give rights the
  // group entries withhold.
  if (groupMatched) return decide("group", groupGranted);
  const uint16_t other = PermOf(access, TARN_ACL_OTHER);
  decision.steps.push_back({"other", 0, true, other, other});
  return decide("other", other);
}

}  // namespace Ondel
