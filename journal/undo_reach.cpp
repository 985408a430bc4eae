/*
 * Turns a journaled path into an open handle by walking down from the share root one name at a
 * time, refusing links and other mounts on the way. Open splits off the last name and asks Folder
 * for the rest, which recurses towards the root until it meets a folder still held open. Failures
 * return -1 with errno set, from which the undo worker picks its skip reason.
 */
#include "ondel/undo_reach.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ondel/change_engine_decisions.h"

namespace Ondel {

bool JournalNameValid(const char* name, size_t size) {
  if (size == 0 || (size == 1 && name[0] == '.') || (size == 2 && name[0] == '.' && name[1] == '.')) return false;
  return memchr(name, '/', size) == nullptr && memchr(name, '\0', size) == nullptr;
}

UndoReach::UndoReach(int rootFd) : root_(rootFd) {
  if (root_.valid() && TarnStatusAt(root_.get(), nullptr, &rootStatus_) != 0) root_.reset();
  held_.reserve(kHeld);
}

int UndoReach::Folder(const char* path, size_t size) {
  if (size == 0) return root_.get();
  for (Held& held : held_) {
    if (held.path.size() == size && memcmp(held.path.data(), path, size) == 0) {
      held.used = ++clock_;
      return held.fd.get();
    }
  }
  // Reached through its parent, itself held or reached the same way.
  const char* slash = static_cast<const char*>(memrchr(path, '/', size));
  if (slash == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t parentSize = static_cast<size_t>(slash - path);
  // For "/a/b" the slash is at 2, so the parent is "/a" and the name "b"; the parent of "/a" has
  // size 0, which is the root.
  const std::string name(slash + 1, size - parentSize - 1);
  if (!JournalNameValid(name.data(), name.size())) {
    errno = EINVAL;
    return -1;
  }
  // This handle is borrowed from the cache, so it must be used before a slot is chosen below: that
  // step may close it.
  const int parent = Folder(path, parentSize);
  if (parent < 0) return -1;
  TarnOwnedFd next(TarnOpenEntryAt(parent, name.c_str()));
  if (!next.valid()) return -1;
  TarnEntryStatus status{};
  if (TarnStatusAt(next.get(), nullptr, &status) != 0) return -1;
  if (S_ISLNK(status.mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISDIR(status.mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (!OnItemMount(rootStatus_, status)) {
    errno = EXDEV;
    return -1;
  }
  Held* slot = nullptr;
  if (held_.size() < kHeld) {
    held_.emplace_back();
    slot = &held_.back();
  } else {
    // With the cache full, the folder with the lowest clock value, the one unused for longest,
    // gives up its slot.
    slot = &held_[0];
    for (Held& held : held_) {
      if (held.used < slot->used) slot = &held;
    }
  }
  slot->path.assign(path, size);
  slot->fd = std::move(next);
  slot->used = ++clock_;
  return slot->fd.get();
}

// The caller owns the returned handle, unlike one from Folder. A link as the last name is not
// refused here, so the caller must check the mode in status.
int UndoReach::Open(const std::string& path, TarnEntryStatus* status) {
  TarnOwnedFd entry;
  if (path.empty()) {
    entry.reset(TarnOpenEntryAt(root_.get(), "."));
  } else {
    const size_t slash = path.rfind('/');
    const char* name = path.c_str() + slash + 1;
    if (path[0] != '/' || !JournalNameValid(name, path.size() - slash - 1)) {
      errno = EINVAL;
      return -1;
    }
    const int folder = Folder(path.data(), slash);
    if (folder < 0) return -1;
    entry.reset(TarnOpenEntryAt(folder, name));
  }
  if (!entry.valid() || TarnStatusAt(entry.get(), nullptr, status) != 0) return -1;
  if (!OnItemMount(rootStatus_, *status)) {
    errno = EXDEV;
    return -1;
  }
  return entry.release();
}

}  // namespace Ondel
