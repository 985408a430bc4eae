// DirPropertyRecursiveChange: a folder's tree, depth first, each folder after
// its contents. Every entry is reached by its single name beneath its
// folder's open handle, so nothing another user renames or swaps for a link
// while the walk runs can lead it outside the tree; the cost per entry does
// not grow with depth, and trees deeper than PATH_MAX work. The walk stays on
// the item's mount: a mount inside the tree is reported, never entered.
#include <cerrno>
#include <cstring>
#include <string>

#include "ondel/change_engine.h"
#include "ondel/change_engine_decisions.h"
#include "ondel/log_lines.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/path.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";
const unsigned int kProgressEvery = 500;

unsigned int MaxDepth() {
  static const unsigned int depth = WalkDepthBound(TarnStackLimit());
  return depth;
}

}  // namespace

// The full path, kept for progress, error items and logs only: one buffer
// for the whole walk, a name appended on the way down and cut off on the
// way up.
class ChangeEngine::PathBuffer {
 public:
  explicit PathBuffer(const char* base) : text_(base) {}
  size_t Push(const char* name) {
    const size_t mark = text_.size();
    text_ += '/';
    text_ += name;
    return mark;
  }
  void Pop(size_t mark) { text_.resize(mark); }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// The item's folder, opened anew from its handle (or its name beneath its
// folder's handle); item_ then says where it lies.
bool ChangeEngine::OpenItemFolder(const PropertyValue& record, OwnedFd& fd) {
  TarnRaiseOpenFileLimit();
  if (record.fd >= 0) {
    fd.reset(TarnOpenFolderAt(record.fd, nullptr));
  } else if (record.dirFd >= 0 && record.name != nullptr) {
    fd.reset(TarnOpenFolderAt(record.dirFd, record.name));
  } else {
    errno = EBADF;  // nothing is walked by its name alone
  }
  return fd.valid() && TarnStatusAt(fd.get(), nullptr, &item_) == 0;
}

bool ChangeEngine::DirPropertyRecursiveChange(PropertyValue& record, Json::Value& list, unsigned int changed) {
  if (record.path == nullptr || record.path[0] == '\0') {
    hooks_.SetError(401);
    return false;
  }
  OwnedFd fd;
  if (!OpenItemFolder(record, fd)) {
    const int err = errno;
    Count(Entry::kItemFailedLater, record.path, Report(list, record.path, err));
    TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, record.path, strerror(err));
    return false;
  }
  PathBuffer path(record.path);
  return Walk(fd.release(), record, list, changed, path);
}

uint64_t ChangeEngine::CountTree(PropertyValue& record) {
  OwnedFd fd;
  if (record.path == nullptr || !OpenItemFolder(record, fd)) return 0;
  counting_ = true;
  counted_ = 0;
  Json::Value unused;
  PropertyValue folder = record;
  PathBuffer path(record.path);
  Walk(fd.release(), folder, unused, 0, path);
  counting_ = false;
  return counted_;
}

// An entry on another mount than the item: reported as an entry that cannot
// be read is, and left alone.
bool ChangeEngine::LeftAsForeignMount(const TarnEntryStatus& status, const char* path, Json::Value& list) {
  if (OnItemMount(item_, status)) return false;
  Count(Entry::kMount, path, Report(list, path, EXDEV));
  return true;
}

// Takes ownership of folderFd.
bool ChangeEngine::Walk(int folderFd, PropertyValue& folder, Json::Value& list, unsigned int changed,
                        PathBuffer& path) {
  // The item was counted before its walk; a failure of its walk moves it.
  const Entry failure = depth_ == 0 ? Entry::kItemFailedLater : Entry::kFailed;
  TarnFolderReader reader(folderFd);
  if (!reader.ok()) {
    const int err = errno;
    Count(failure, path.c_str(), Report(list, path.c_str(), err));
    TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, path.c_str(), strerror(err));
    return false;
  }
  ++depth_;
  bool completed = true;
  bool stop = false;
  while (!stop) {
    bool isLink = false;
    const char* name = reader.Next(&isLink);
    if (name == nullptr) {
      if (errno != 0) {
        const int err = errno;
        Count(failure, path.c_str(), Report(list, path.c_str(), err));
        TarnLog(LOG_ERR, "%s:%d Failed to read %s. reason: %s", kSource, __LINE__, path.c_str(), strerror(err));
        completed = false;
      }
      break;
    }
    // Links are neither followed nor changed.
    if (isLink || TARNEAIsHiddenDir(name)) {
      Count(isLink ? Entry::kLink : Entry::kHidden, nullptr);
      continue;
    }

    const size_t mark = path.Push(name);
    VisitEntry(reader.fd(), name, folder, list, changed, path, stop);
    path.Pop(mark);
    if (stop) completed = false;
  }

  // The entries' queued changes are made before the folder's own.
  if (!FlushJournal()) completed = false;
  if (completed) {
    PropertyValue self = folder;
    self.fd = reader.fd();
    self.dirFd = -1;
    self.path = path.c_str();
    if (depth_ > 1) {
      if (counting_) {  // while counting, only the number of entries counts
        Count(Entry::kChangedFolder, nullptr);
      } else {
        ChangeProperty(self, list, true);
      }
    } else if (!counting_) {
      // The item itself, changed and counted before its walk: counted again
      // only when this second change fails.
      ChangeItemAgain(self, list);
    }
    folder.currentMode = self.currentMode;
    FlushJournal();  // the folder's own change, before its handle closes
  }
  --depth_;
  return completed;
}

// One entry of the folder open at folderFd, whose full path is in path. Sets
// stop when the walk of this folder must end: a failure, or the stop flag
// after a folder or a file (not after a skipped entry).
void ChangeEngine::VisitEntry(int folderFd, const char* name, const PropertyValue& folder, Json::Value& list,
                              unsigned int& changed, PathBuffer& path, bool& stop) {
  PropertyValue entry = folder;
  entry.fd = -1;
  entry.dirFd = folderFd;
  entry.name = name;
  entry.path = path.c_str();

  TarnEntryStatus st{};
  if (TarnStatusAt(folderFd, name, &st) != 0) {
    const int err = errno;
    Count(Entry::kFailed, entry.path, Report(list, entry.path, err));
    if (err == EACCES) return;
    if (!counting_) {
      TarnLog(LOG_ERR, "%s:%d Stat %s error, %s", kSource, LogLine::kEntryStatFailed, entry.path, strerror(err));
    }
    stop = true;
    return;
  }
  if (S_ISLNK(st.mode)) {  // swapped for a link since the listing
    Count(Entry::kLink, nullptr);
    return;
  }
  if (LeftAsForeignMount(st, entry.path, list)) return;
  TakeCurrentStatus(&entry, st);

  if (S_ISDIR(st.mode)) {
    OwnedFd sub;
    if (depth_ >= MaxDepth()) {
      errno = ENAMETOOLONG;
    } else {
      sub.reset(TarnOpenFolderAt(folderFd, name));
    }
    // The folder as opened is the one walked and changed.
    TarnEntryStatus opened{};
    if (!sub.valid() || TarnStatusAt(sub.get(), nullptr, &opened) != 0) {
      // The nested walk's own failure: an error item and a log line, and
      // this walk goes on with its next entry.
      const int err = errno;
      Count(Entry::kFailed, entry.path, Report(list, entry.path, err));
      if (!counting_) {
        TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, entry.path,
                strerror(err));
      }
    } else if (!LeftAsForeignMount(opened, entry.path, list)) {
      // What this folder's walk queued is made before the next one starts.
      if (!FlushJournal()) {
        stop = true;
        return;
      }
      TakeCurrentStatus(&entry, opened);
      entry.dirFd = -1;
      Walk(sub.release(), entry, list, changed, path);
    }
  } else if (counting_) {
    Count(Entry::kUnchanged, nullptr);
  } else {
    if (!ChangeProperty(entry, list, true)) {
      stop = true;
      return;
    }
    if (changed % kProgressEvery == 0) hooks_.WriteProgress(entry.path);
    ++changed;
  }
  if (hooks_.StopRequested() || (journal_ != nullptr && journal_->Failed())) stop = true;
}

}  // namespace Ondel
