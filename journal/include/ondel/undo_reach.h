// An undo reaches each journaled entry beneath the share root's handle, one
// name at a time, never following a link and never leaving the root's
// mount. The last few folders reached stay open, keyed by their path: the
// entries of one folder follow each other in the journal, so each costs one
// open of its own and its folder's handle is found, not opened again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
  // and its status; -1 with errno when it cannot be reached (EINVAL a path
  // not below a root, ENOENT gone, ELOOP a link on the way, EXDEV another
  // mount, ENOTDIR a component that is no longer a folder).
  int Open(const std::string& path, TarnEntryStatus* status);

 private:
  // The handle of the folder at the first size bytes of path ("" the root).
  int Folder(const char* path, size_t size);

  struct Held {
    std::string path;
    TarnOwnedFd fd;
    uint64_t used = 0;
  };
  // Folders kept open: enough for an entry's folder and the folders above
  // it that the next folders' entries share.
  static constexpr size_t kHeld = 16;

  TarnOwnedFd root_;
  TarnEntryStatus rootStatus_{};
  std::vector<Held> held_;
  uint64_t clock_ = 0;
};

// A component of a journaled path: not empty, not "." or "..", without
// '/' or NUL.
bool JournalNameValid(const char* name, size_t size);

}  // namespace Ondel
