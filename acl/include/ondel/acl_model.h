// The ACL of one object as plain data, and the changes "set" makes to it as
// setfacl makes them: entries added or changed (-m), removed (-x), the
// extended entries dropped (-b), the mask worked out again unless told not
// to (-n). Pure: no system call, so every rule is tested on its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tarn/acl_entries.h"

namespace Ondel {

using AclItems = std::vector<TarnAclItem>;

// One entry of "set"'s modify or remove lists, as text
// "[d[efault]:]u[ser]|g[roup]|m[ask]|o[ther]:[name]:[perms]".
struct AclEntrySpec {
  bool isDefault = false;
  uint16_t tag = 0;  // TarnAclTag; USER_OBJ and GROUP_OBJ when the name is empty
  std::string name;  // the user or group named, as written
  uint32_t id = 0;   // its id, once looked up
  uint16_t perm = 0;
  bool executeWherePresent = false;  // "X": execute only on folders and files with an execute bit
};

// Parses text into spec; withPerms false for a remove entry (no permission
// part). "" when it parses, else what is wrong with it.
std::string ParseAclEntrySpec(const std::string& text, bool withPerms, AclEntrySpec* spec);

// The permission letters "rwx" with "-" for each right missing.
std::string PermText(uint16_t perm);

// What one "set" does to one object, in this order: remove_all, then
// remove_default, then remove, then modify, then the mask.
struct AclChange {
  bool removeAll = false;      // -b: extended entries and the default ACL
  bool removeDefault = false;  // -k
  bool keepMask = false;       // -n
  std::vector<AclEntrySpec> remove;
  std::vector<AclEntrySpec> modify;
};

// Why a change cannot be made to an object.
enum class AclChangeRefusal { kNone, kDefaultOnFile, kBaseEntryRemoved };

// The access and default ACLs of an object after change. isFolder and
// hasExecute (any execute bit in the mode) decide "X" and whether a default
// ACL may be set. The entries come out in the kernel's order.
AclChangeRefusal ApplyAclChange(const AclChange& change, bool isFolder, bool hasExecute, AclItems* access,
                                AclItems* defaults);

// The entries in the kernel's order: by tag, then by id.
void SortAclItems(AclItems* items);

// The same entries in the same order.
bool SameAclItems(const AclItems& a, const AclItems& b);

// The mask entry's permissions, or 7 when there is none.
uint16_t AclMaskOf(const AclItems& items);

// True when the entry's rights are limited by the mask (named users, the
// owning group, named groups), once a mask is there.
bool AclMaskApplies(uint16_t tag);

// True when the ACL holds more than the three entries of a mode.
bool AclIsExtended(const AclItems& items);

}  // namespace Ondel
