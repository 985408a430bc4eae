// What one account may do with one object, decided as the kernel decides it
// from the object's access ACL (or its mode, which is the same three
// entries): the superuser, then the owner entry, then a named user entry,
// then the group entries under the mask, then other; the first class that
// matches decides. Pure, so each rule is tested on its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ondel/acl_model.h"

namespace Ondel {

struct AclSubject {
  bool isGroup = false;       // a group: what its members get through its entries
  uid_t uid = 0;              // a user's id
  std::vector<gid_t> groups;  // a user's groups, or the one group asked about
};

struct AclStep {
  std::string rule;  // "superuser", "owner", "named_user", "owning_group", "named_group", "other"
  uint32_t id = 0;   // the entry's user or group id
  bool matched = false;
  uint16_t perm = 0;       // as written
  uint16_t effective = 0;  // after the mask
};

struct AclDecision {
  uint16_t granted = 0;  // 4 read, 2 write, 1 execute or search
  std::string decidedBy;
  std::vector<AclStep> steps;  // every entry looked at, in order, up to the deciding class
};

// isFolder and anyExecute decide what the superuser's override grants of
// execute: search on every folder, execute on a file only where some
// execute bit is set.
AclDecision DecideAccess(const AclItems& access, uid_t ownerUid, gid_t ownerGid, bool isFolder,
                         const AclSubject& subject);

}  // namespace Ondel
