/*
 * Holds the rules for reading entry specs and for changing ACLs in memory, without touching a
 * file. ParseAclEntrySpec turns a text such as "d:u:bob:rX" into a spec; the caller fills in the
 * id of a named one, and ApplyAclChange then applies a set of specs to an access and a default
 * list. Masks are recalculated last, because they depend on the entries that remain. Lists leave
 * ApplyAclChange sorted, the form in which SameAclItems can compare them.
 */
#include "ondel/acl_model.h"

#include <algorithm>

namespace Ondel {

namespace {

bool IsNamed(uint16_t tag) { return tag == TARN_ACL_USER || tag == TARN_ACL_GROUP; }

// The id counts only for named users and groups; the other tags match whatever id the item
// carries.
bool SameEntry(const TarnAclItem& item, uint16_t tag, uint32_t id) {
  return item.tag == tag && (!IsNamed(tag) || item.id == id);
}

// Returns a pointer into the list, to be used before anything is added or removed.
TarnAclItem* Find(AclItems* items, uint16_t tag, uint32_t id = 0) {
  for (TarnAclItem& item : *items) {
    if (SameEntry(item, tag, id)) return &item;
  }
  return nullptr;
}

bool HasNamed(const AclItems& items) {
  return std::any_of(items.begin(), items.end(), [](const TarnAclItem& item) { return IsNamed(item.tag); });
}

// -b: the named entries and the mask go; the owning group keeps only what
// the mask let it have, so nobody gains a right by the removal.
void StripExtended(AclItems* items) {
  // Must be read before the mask is erased. With a group of rwx and a mask of r--, the group is
  // left with r--; without a mask the value is 7 and nothing is cut.
  const uint16_t mask = AclMaskOf(*items);
  items->erase(std::remove_if(items->begin(), items->end(),
                              [](const TarnAclItem& item) { return IsNamed(item.tag) || item.tag == TARN_ACL_MASK; }),
               items->end());
  if (TarnAclItem* group = Find(items, TARN_ACL_GROUP_OBJ)) group->perm &= mask;
}

void SetMask(AclItems* items, uint16_t perm) {
  if (TarnAclItem* mask = Find(items, TARN_ACL_MASK)) {
    mask->perm = perm;
  } else {
    items->push_back({TARN_ACL_MASK, perm, 0});
  }
}

// The mask as setfacl leaves it: the union of the entries it limits,
// wherever there is or must be a mask; with keepMask, a missing mask that the
// named entries need takes the owning group's rights, so no right changes.
void SettleMask(bool keepMask, bool maskGiven, AclItems* items) {
  // With no mask and no named entry the ACL is a plain one and needs no mask.
  const bool hasMask = Find(items, TARN_ACL_MASK) != nullptr;
  if (!hasMask && !HasNamed(*items)) return;
  // A mask stated in the request stands as given, and with keepMask an existing one is left alone.
  if (maskGiven || (keepMask && hasMask)) return;
  uint16_t perm = 0;
  for (const TarnAclItem& item : *items) {
    // For a named user of rw- and an owning group of r-x the union is rwx. With keepMask only the
    // group counts, giving r-x, which cuts that user to r--.
    if (keepMask ? item.tag == TARN_ACL_GROUP_OBJ : AclMaskApplies(item.tag)) perm |= item.perm;
  }
  SetMask(items, perm);
}

// A default ACL begins as the access ACL's owner, owning group and other.
void SeedDefaults(const AclItems& access, AclItems* defaults) {
  // Only an empty default list is seeded, so later specs add to it. The access list is copied as
  // it stands at that moment, including changes made by earlier specs of the same request.
  if (!defaults->empty()) return;
  for (const TarnAclItem& item : access) {
    if (item.tag == TARN_ACL_USER_OBJ || item.tag == TARN_ACL_GROUP_OBJ || item.tag == TARN_ACL_OTHER) {
      defaults->push_back(item);
    }
  }
}

// Whether a name follows picks between the named entry and the owner's or owning group's. An
// unknown word leaves the tag unset.
bool ParseTag(const std::string& word, bool named, uint16_t* tag) {
  if (word == "u" || word == "user") {
    *tag = named ? TARN_ACL_USER : TARN_ACL_USER_OBJ;
  } else if (word == "g" || word == "group") {
    *tag = named ? TARN_ACL_GROUP : TARN_ACL_GROUP_OBJ;
  } else if (word == "m" || word == "mask") {
    *tag = TARN_ACL_MASK;
  } else if (word == "o" || word == "other") {
    *tag = TARN_ACL_OTHER;
  } else {
    return false;
  }
  return true;
}

// Empty parts are kept: "u::rwx" gives "u", "" and "rwx". A text without a colon gives one part.
std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

}  // namespace

// Returns an empty string on success, otherwise a short word for what was wrong, in which case the
// spec may be half filled. The name is not looked up, so the id is left for the caller.
std::string ParseAclEntrySpec(const std::string& text, bool withPerms, AclEntrySpec* spec) {
  *spec = AclEntrySpec();
  if (text.find('\0') != std::string::npos) return "NUL";
  std::vector<std::string> parts = SplitColons(text);
  if (!parts.empty() && (parts[0] == "d" || parts[0] == "default")) {
    spec->isDefault = true;
    parts.erase(parts.begin());
  }
  // The mask and other take no name; their middle part may be left out
  // ("o:r", "m"), as setfacl allows.
  if (!parts.empty() && (parts[0] == "m" || parts[0] == "mask" || parts[0] == "o" || parts[0] == "other")) {
    const size_t full = withPerms ? 3 : 2;
    // With rights, "o:r" has two parts and becomes "o", "", "r"; for a removal, "m" alone becomes
    // "m" and "".
    if (parts.size() == full - 1) parts.insert(parts.begin() + 1, "");
  }
  // A removal such as "u:bob" is padded to three parts, so one length test serves both forms.
  // Rights given in a removal are refused.
  if (parts.size() == 2 && !withPerms) parts.emplace_back();
  if (parts.size() != 3 || (!withPerms && !parts[2].empty())) return "form";
  spec->name = parts[1];
  if (!ParseTag(parts[0], !spec->name.empty(), &spec->tag)) return "tag";
  if (!spec->name.empty() && (spec->tag == TARN_ACL_MASK || spec->tag == TARN_ACL_OTHER)) return "name";
  if (!withPerms) return "";
  const std::string& letters = parts[2];
  if (letters.empty()) return "perms";
  // Letters may come in any order, and dashes are skipped: "r-x" gives 5 and "---" gives 0. A
  // letter given twice is refused.
  for (char c : letters) {
    uint16_t bit = 0;
    if (c == 'r') bit = 4;
    if (c == 'w') bit = 2;
    if (c == 'x') bit = 1;
    if (c == 'X') {
      if (spec->executeWherePresent) return "perms";
      // X cannot be settled without the entry, so it is kept apart and resolved in ApplyAclChange.
      spec->executeWherePresent = true;
      continue;
    }
    if (c == '-') continue;
    if (bit == 0 || (spec->perm & bit) != 0) return "perms";
    spec->perm |= bit;
  }
  return "";
}

std::string PermText(uint16_t perm) {
  std::string text = "---";
  if (perm & 4) text[0] = 'r';
  if (perm & 2) text[1] = 'w';
  if (perm & 1) text[2] = 'x';
  return text;
}

// Orders by tag, then id, so that equal ACLs have their items in the same positions.
void SortAclItems(AclItems* items) {
  std::sort(items->begin(), items->end(),
            [](const TarnAclItem& a, const TarnAclItem& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
}

// Compares position by position, so both lists must have been through SortAclItems.
bool SameAclItems(const AclItems& a, const AclItems& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TarnAclItem& x, const TarnAclItem& y) {
    return x.tag == y.tag && x.perm == y.perm && x.id == y.id;
  });
}

// Without a mask the answer is 7, which leaves rights unchanged when they are combined with it.
uint16_t AclMaskOf(const AclItems& items) {
  for (const TarnAclItem& item : items) {
    if (item.tag == TARN_ACL_MASK) return item.perm;
  }
  return 7;
}

bool AclMaskApplies(uint16_t tag) { return tag == TARN_ACL_USER || tag == TARN_ACL_GROUP_OBJ || tag == TARN_ACL_GROUP; }

bool AclIsExtended(const AclItems& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const TarnAclItem& item) { return IsNamed(item.tag) || item.tag == TARN_ACL_MASK; });
}

// The refusals come before the first edit, so a refused change leaves both lists as they were.
// After that the order matters: wholesale removals, single removals, then modifications, so a
// request can clear an ACL and build a new one in one go.
AclChangeRefusal ApplyAclChange(const AclChange& change, bool isFolder, bool hasExecute, AclItems* access,
                                AclItems* defaults) {
  bool touchedAccess = false;
  bool touchedDefault = false;
  bool maskGivenAccess = false;
  bool maskGivenDefault = false;
  for (const AclEntrySpec& spec : change.modify) {
    if (spec.isDefault && !isFolder) return AclChangeRefusal::kDefaultOnFile;
  }
  for (const AclEntrySpec& spec : change.remove) {
    if (spec.tag == TARN_ACL_USER_OBJ || spec.tag == TARN_ACL_GROUP_OBJ || spec.tag == TARN_ACL_OTHER) {
      return AclChangeRefusal::kBaseEntryRemoved;
    }
  }
  if (change.removeAll) {
    StripExtended(access);
    defaults->clear();
  }
  if (change.removeDefault) defaults->clear();
  for (const AclEntrySpec& spec : change.remove) {
    AclItems* items = spec.isDefault ? defaults : access;
    (spec.isDefault ? touchedDefault : touchedAccess) = true;
    // Removing an entry that is not there is no error; the list just stays the same.
    items->erase(std::remove_if(items->begin(), items->end(),
                                [&](const TarnAclItem& item) { return SameEntry(item, spec.tag, spec.id); }),
                 items->end());
  }
  for (const AclEntrySpec& spec : change.modify) {
    AclItems* items = spec.isDefault ? defaults : access;
    if (spec.isDefault) SeedDefaults(*access, defaults);
    (spec.isDefault ? touchedDefault : touchedAccess) = true;
    if (spec.tag == TARN_ACL_MASK) (spec.isDefault ? maskGivenDefault : maskGivenAccess) = true;
    // For "rX" the spec holds 4: a folder, or a file with an execute bit, gets 5, and another file
    // gets 4.
    const uint16_t perm = spec.perm | (spec.executeWherePresent && (isFolder || hasExecute) ? 1 : 0);
    if (TarnAclItem* item = Find(items, spec.tag, spec.id)) {
      // The rights are replaced, not added to, so when a request names an entry twice the last one
      // counts.
      item->perm = perm;
    } else {
      items->push_back({spec.tag, perm, IsNamed(spec.tag) ? spec.id : 0});
    }
  }
  // Masks are settled once, after all specs, so the result does not depend on where in the list a
  // mask was given.
  if (touchedAccess) SettleMask(change.keepMask, maskGivenAccess, access);
  if (touchedDefault && !defaults->empty()) SettleMask(change.keepMask, maskGivenDefault, defaults);
  SortAclItems(access);
  SortAclItems(defaults);
  return AclChangeRefusal::kNone;
}

}  // namespace Ondel
