// An undo reaches each journaled entry by its path's components beneath the
// share root's handle, one name at a time, never following a link and never
// leaving the root's mount; the folders of the last entry stay open, so
// entries of one folder (the journal keeps them together) cost one open.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tarn/handle_ops.h"
#include "tarn/owned_fd.h"

namespace Ondel {

class UndoReach {
 public:
  // rootFd: an O_PATH handle of the share's root, which this object owns.
  explicit UndoReach(int rootFd);
  bool ok() const { return root_.valid(); }

  // An O_PATH handle of the entry at path ("" the root itself, else "/a/b"),
  // and its status; -1 with errno when it cannot be reached (ENOENT gone,
  // ELOOP a link on the way, EXDEV another mount, ENOTDIR a component that
  // is no longer a folder).
  int Open(const std::string& path, TarnEntryStatus* status);

 private:
  int FolderOf(const std::vector<std::string>& parts);

  OwnedFd root_;
  TarnEntryStatus rootStatus_{};
  // The open folders of the last entry: each component and its handle.
  std::vector<std::pair<std::string, OwnedFd>> chain_;
};

// The components of a journaled path, or false for one that is not below a
// root ("", or "/" followed by names without "." or ".." or empty ones).
bool SplitJournalPath(const std::string& path, std::vector<std::string>* parts);

}  // namespace Ondel
