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

UndoReach::UndoReach(int rootFd, uid_t self) : self_(self) {
  root_.fd = std::make_shared<OwnedFd>(rootFd);
  if (root_.fd->valid() && TarnStatusAt(root_.fd->get(), nullptr, &root_.status) != 0) root_.fd->reset();
  held_.reserve(kHeld);
}

const UndoReach::Held* UndoReach::Folder(const char* path, size_t size) {
  if (size == 0) return &root_;
  for (Held& held : held_) {
    if (held.path.size() == size && memcmp(held.path.data(), path, size) == 0) {
      held.used = ++clock_;
      return &held;
    }
  }
  // Reached through its parent, itself held or reached the same way.
  const char* slash = static_cast<const char*>(memrchr(path, '/', size));
  if (slash == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t parentSize = static_cast<size_t>(slash - path);
  const std::string name(slash + 1, size - parentSize - 1);
  if (!JournalNameValid(name.data(), name.size())) {
    errno = EINVAL;
    return nullptr;
  }
  const Held* parent = Folder(path, parentSize);
  if (parent == nullptr) return nullptr;
  OwnedFd next(TarnOpenEntryAt(parent->fd->get(), name.c_str()));
  if (!next.valid()) return nullptr;
  TarnEntryStatus status{};
  if (TarnStatusAt(next.get(), nullptr, &status) != 0) return nullptr;
  if (S_ISLNK(status.mode)) {
    errno = ELOOP;
    return nullptr;
  }
  if (!S_ISDIR(status.mode)) {
    errno = ENOTDIR;
    return nullptr;
  }
  if (!OnItemMount(root_.status, status)) {
    errno = EXDEV;
    return nullptr;
  }
  Held* slot = nullptr;
  if (held_.size() < kHeld) {
    held_.emplace_back();
    slot = &held_.back();
  } else {
    slot = &held_[0];
    for (Held& held : held_) {
      if (held.used < slot->used) slot = &held;
    }
  }
  slot->path.assign(path, size);
  // A queued change may still name an entry beneath the folder it held: it
  // keeps its own share of that handle.
  slot->fd = std::make_shared<OwnedFd>(next.release());
  slot->status = status;
  slot->used = ++clock_;
  return slot;
}

UndoReached UndoReach::Reach(const std::string& path, TarnEntryStatus* status) {
  UndoReached reached;
  if (path.empty()) {
    reached.own.reset(TarnOpenEntryAt(root_.fd->get(), "."));
  } else {
    const size_t slash = path.rfind('/');
    const char* name = path.c_str() + slash + 1;
    if (path[0] != '/' || !JournalNameValid(name, path.size() - slash - 1)) {
      errno = EINVAL;
      return reached;
    }
    const Held* folder = Folder(path.data(), slash);
    if (folder == nullptr) return reached;
    if (OthersCanRenameIn(folder->status, self_)) {
      reached.own.reset(TarnOpenEntryAt(folder->fd->get(), name));
    } else if (TarnStatusAt(folder->fd->get(), name, status) == 0) {
      reached.folder = folder->fd;
      reached.name = name;
    } else {
      return reached;
    }
  }
  if (reached.own.valid() && TarnStatusAt(reached.own.get(), nullptr, status) != 0) reached.own.reset();
  if (reached.ok() && !OnItemMount(root_.status, *status)) {
    reached = UndoReached();
    errno = EXDEV;
  }
  return reached;
}

}  // namespace Ondel
