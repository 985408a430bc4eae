#include "ondel/undo_reach.h"

#include <sys/stat.h>

#include <cerrno>

#include "ondel/change_engine_decisions.h"

namespace Ondel {

bool SplitJournalPath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    parts->push_back(part);
    start = end + 1;
  }
  return true;
}

UndoReach::UndoReach(int rootFd) : root_(rootFd) {
  if (root_.valid() && TarnStatusAt(root_.get(), nullptr, &rootStatus_) != 0) root_.reset();
}

// The handle of the folder that holds parts' last component, reusing the
// open folders the last entry shares with this one.
int UndoReach::FolderOf(const std::vector<std::string>& parts) {
  const size_t depth = parts.size() - 1;
  size_t same = 0;
  while (same < chain_.size() && same < depth && chain_[same].first == parts[same]) ++same;
  chain_.resize(same);
  while (chain_.size() < depth) {
    const int parent = chain_.empty() ? root_.get() : chain_.back().second.get();
    OwnedFd next(TarnOpenEntryAt(parent, parts[chain_.size()].c_str()));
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
    chain_.emplace_back(parts[chain_.size()], std::move(next));
  }
  return chain_.empty() ? root_.get() : chain_.back().second.get();
}

int UndoReach::Open(const std::string& path, TarnEntryStatus* status) {
  std::vector<std::string> parts;
  if (!SplitJournalPath(path, &parts)) {
    errno = EINVAL;
    return -1;
  }
  OwnedFd entry;
  if (parts.empty()) {
    entry.reset(TarnOpenEntryAt(root_.get(), "."));
  } else {
    const int folder = FolderOf(parts);
    if (folder < 0) return -1;
    entry.reset(TarnOpenEntryAt(folder, parts.back().c_str()));
  }
  if (!entry.valid() || TarnStatusAt(entry.get(), nullptr, status) != 0) return -1;
  if (!OnItemMount(rootStatus_, *status)) {
    errno = EXDEV;
    return -1;
  }
  return entry.release();
}

}  // namespace Ondel
