// An undo reaches each journaled entry beneath the share root's handle, one
// name at a time, never following a link and never leaving the root's
// mount. The last few folders reached stay open, keyed by their path: the
// entries of one folder follow each other in the journal, so each costs one
// open of its own and its folder's handle is found, not opened again.
// In a folder that nobody but root and the undo's own user can rename
// entries in, no name can be exchanged between the undo's look and its
// change, and an entry is reached by its name beneath the folder instead,
// as the change's walk reaches it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarn/handle_ops.h"
#include "tarn/owned_fd.h"

namespace Ondel {

// An entry as reached: its own handle, or the folder it is named in (kept
// open by whoever holds this, however many folders the reach opens since)
// and its name, which points into the path given.
struct UndoReached {
  OwnedFd own;
  std::shared_ptr<OwnedFd> folder;
  const char* name = nullptr;
  bool ok() const { return own.valid() || folder != nullptr; }
};

class UndoReach {
 public:
  // rootFd: an O_PATH handle of the share's root, which this object owns.
  // self: the user the undo runs as.
  UndoReach(int rootFd, uid_t self);
  bool ok() const { return root_.fd != nullptr && root_.fd->valid(); }

  // The entry at path ("" the root itself, else "/a/b") and its status;
  // nothing reached, with errno, when it cannot be (EINVAL a path not below
  // a root, ENOENT gone, ELOOP a link on the way, EXDEV another mount,
  // ENOTDIR a component that is no longer a folder).
  UndoReached Reach(const std::string& path, TarnEntryStatus* status);

 private:
  struct Held {
    std::string path;
    std::shared_ptr<OwnedFd> fd;
    TarnEntryStatus status{};
    uint64_t used = 0;
  };
  // The folder at the first size bytes of path ("" the root).
  const Held* Folder(const char* path, size_t size);
  // Folders kept open: enough for an entry's folder and the folders above
  // it that the next folders' entries share.
  static constexpr size_t kHeld = 16;

  Held root_;
  const uid_t self_;
  std::vector<Held> held_;
  uint64_t clock_ = 0;
};

// A component of a journaled path: not empty, not "." or "..", without
// '/' or NUL.
bool JournalNameValid(const char* name, size_t size);

}  // namespace Ondel
