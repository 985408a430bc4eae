/*
 * Works out and makes one ACL change on each object a walk hands over. The constructor keeps two
 * forms of the change, whole for folders and reduced for files, and Apply picks one by the
 * object's type. Apply reads the current ACLs, computes the new ones in memory, compares them,
 * then journals and writes only what differs. The journal row must go first, since an undo can
 * only put back what was recorded. A failed row sets an atomic flag that outlives the call and can
 * be polled to end the walk.
 */
#include <cerrno>
#include <utility>

#include "ondel/acl_tree.h"
#include "tarn/acl_entries.h"

namespace Ondel {

// With modify holding u:ann:rwx and d:u:ann:rwx, only the first is left for files. removeAll and
// keepMask carry over as given.
AclChange AclChangeForFiles(const AclChange& change) {
  AclChange files = change;
  files.removeDefault = false;
  const auto keep = [](std::vector<AclEntrySpec>* specs) {
    std::vector<AclEntrySpec> kept;
    for (const AclEntrySpec& spec : *specs) {
      if (!spec.isDefault) kept.push_back(spec);
    }
    specs->swap(kept);
  };
  keep(&files.modify);
  keep(&files.remove);
  return files;
}

AclTreeAction::AclTreeAction(const AclChange& change, TarnAclJournalWriter* journal, std::string root)
    : folders_(change), files_(AclChangeForFiles(change)), journal_(journal), root_(std::move(root)) {}

bool AclTreeAction::Journal(const PropertyValue& record, const AclItems& access, const AclItems& defaults,
                            const AclItems& newAccess, const AclItems& newDefaults) {
  const std::string path = record.path;
  // The second test stops a sibling that shares the prefix: with root /v/docs, /v/docs2/a matches
  // the first 7 characters but has "2" where "/" must be. The root itself passes and is stored as
  // an empty path.
  if (path.compare(0, root_.size(), root_) != 0 || (path.size() > root_.size() && path[root_.size()] != '/')) {
    errno = EINVAL;  // not below the share's root: it could not be reached again
    return false;
  }
  TarnAclJournalEntry row;
  row.device = record.device;
  row.inode = record.inode;
  row.path = path.substr(root_.size());
  row.folder = S_ISDIR(record.currentMode);
  row.accessBefore = access;
  row.defaultBefore = defaults;
  row.accessAfter = newAccess;
  row.defaultAfter = newDefaults;
  return journal_->Append(row);
}

EntryAction::Outcome AclTreeAction::Apply(int fd, const char* name, const PropertyValue& record, bool write, int* err) {
  // The object as the engine reaches it: by its own handle, or by its name
  // beneath its folder's handle where nobody else may rename it (a final
  // link never followed), as the mode change reaches it.
  const bool isFolder = S_ISDIR(record.currentMode);
  const mode_t mode = record.currentMode;
  AclItems access;
  AclItems defaults;
  if (TarnAclReadAtNameOfMode(fd, name, TARN_ACL_ACCESS, &mode, &access) != 0 ||
      (isFolder && TarnAclReadAtName(fd, name, TARN_ACL_DEFAULT, &defaults) != 0)) {
    *err = errno;
    return Outcome::kFailed;
  }
  // SameAclItems compares position by position, so both sides need the kernel's order or a mere
  // reordering would count as a change.
  SortAclItems(&access);
  SortAclItems(&defaults);
  AclItems newAccess = access;
  AclItems newDefaults = defaults;
  if (ApplyAclChange(isFolder ? folders_ : files_, isFolder, (record.currentMode & 0111) != 0, &newAccess,
                     &newDefaults) != AclChangeRefusal::kNone) {
    *err = EINVAL;
    return Outcome::kFailed;
  }
  const bool accessChanged = !SameAclItems(access, newAccess);
  const bool defaultChanged = isFolder && !SameAclItems(defaults, newDefaults);
  // Tested before the preview's return, so a dry run counts just the entries a real run would try
  // to write.
  if (!accessChanged && !defaultChanged) return Outcome::kUnchanged;
  if (!write) return Outcome::kChanged;
  if (journal_ != nullptr && !Journal(record, access, defaults, newAccess, newDefaults)) {
    *err = errno;
    journalFailed_.store(true);
    return Outcome::kFailed;
  }
  if ((accessChanged && TarnAclWriteAtName(fd, name, TARN_ACL_ACCESS, newAccess) != 0) ||
      (defaultChanged && TarnAclWriteAtName(fd, name, TARN_ACL_DEFAULT, newDefaults) != 0)) {
    *err = errno;
    return Outcome::kFailed;
  }
  return Outcome::kChanged;
}

}  // namespace Ondel
