#include "ondel/undo_worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "ondel/change_engine_decisions.h"
#include "ondel/property_value.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const unsigned int kProgressEvery = 500;

bool Same(uint32_t uid, uint32_t gid, uint32_t mode, const TarnEntryStatus& now) {
  return now.uid == uid && now.gid == gid && now.mode == mode;
}

// What the change left, or part of it. It writes the mode, then owner and
// group in one call, and then the mode again where that call cleared
// set-id bits: a change killed on the way leaves the new mode with the old
// owner and group, or the new owner and group with the new mode less its
// set-id bits. Anything else was changed by someone since.
bool LeftByTheChange(const TarnJournalEntry& entry, const TarnEntryStatus& now) {
  const uint32_t setId = S_ISUID | S_ISGID;
  const bool newOwner = now.uid == entry.newUid && now.gid == entry.newGid;
  const bool oldOwner = now.uid == entry.uid && now.gid == entry.gid;
  const bool newModeLessSetId =
      (now.mode & ~setId) == (entry.newMode & ~setId) && (now.mode & setId & ~entry.newMode) == 0;
  return (newOwner && newModeLessSetId) || (oldOwner && now.mode == entry.newMode);
}

}  // namespace

void UndoCounts::Add(const UndoCounts& other) {
  restorable += other.restorable;
  changedSince += other.changedSince;
  alreadyBack += other.alreadyBack;
  failed += other.failed;
  unchecked += other.unchecked;
  setIdLeftOut += other.setIdLeftOut;
  notPermitted += other.notPermitted;
  for (const Json::Value& item : other.skippedItems) {
    if (skippedItems.size() >= kSkippedKept) break;
    skippedItems.append(item);
  }
}

bool SetIdIsSafe(const TarnJournalEntry& entry) {
  if (S_ISDIR(entry.mode) || (entry.mode & (S_ISUID | S_ISGID)) == 0) return true;
  const bool otherOwner = entry.newUid != entry.uid && entry.newUid != 0;
  return !otherOwner && (entry.newMode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UndoOpensTheWay(const TarnJournalEntry& entry, bool administrator) {
  const uint32_t search = S_IXUSR | S_IXGRP | S_IXOTH;
  return !administrator && S_ISDIR(entry.mode) && (entry.mode & search & ~entry.newMode) != 0;
}

UndoWorker::UndoWorker(UndoSetting& setting, const std::vector<int>& roots, JournalBatch* batch)
    : setting_(setting), batch_(batch) {
  for (int fd : roots) reaches_.push_back(std::make_unique<UndoReach>(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1));
}

void UndoRelay::WriteProgress(const char* path) {
  if (!defer_) {
    inner_.WriteProgress(path);
    return;
  }
  path_ = path != nullptr ? path : "";
  pathDue_ = true;
}

void UndoRelay::WriteCounts() {
  if (!defer_) {
    inner_.WriteCounts();
    return;
  }
  countsDue_ = true;
}

void UndoRelay::Deliver() {
  if (pathDue_) inner_.WriteProgress(path_.c_str());
  if (countsDue_) inner_.WriteCounts();
  pathDue_ = countsDue_ = false;
}

void UndoWorker::Skip(const std::string& shownPath, const char* why, int code) {
  ++counts_.changedSince;
  List(shownPath, why, code);
}

void UndoWorker::List(const std::string& shownPath, const char* why, int code) {
  if (counts_.skippedItems.size() >= UndoCounts::kSkippedKept) return;
  Json::Value item(Json::objectValue);
  item["path"] = TarnEscapeForDisplay(shownPath);
  item["reason"] = why;
  if (code != 0) item["code"] = code;
  counts_.skippedItems.append(item);
}

bool UndoWorker::BelowAShutFolder(const TarnJournalEntry& entry) const {
  if (setting_.shutFolders.empty()) return false;
  for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1)) {
    if (setting_.shutFolders.count({entry.place, entry.path.substr(0, slash)}) != 0) return true;
  }
  return false;
}

void UndoWorker::Fail(const std::string& shownPath, int err) {
  ++counts_.failed;
  setting_.engine.Report(setting_.report, shownPath.c_str(), err);
}

bool UndoWorker::Undo(const TarnJournalEntry& entry) {
  if (setting_.stopRequested() || setting_.journalFailed.load(std::memory_order_relaxed)) return false;
  const std::vector<TarnJournalPlace>& places = setting_.places;
  const bool known = entry.place >= 0 && static_cast<size_t>(entry.place) < places.size();
  const std::string path = known ? places[entry.place].root + entry.path : entry.path;
  // What the user sees, made only for an entry that is reported.
  const auto shownPath = [&] { return known ? places[entry.place].share + entry.path : entry.path; };
  if (!setting_.dryRun &&
      setting_.seen.fetch_add(1, std::memory_order_relaxed) % (kProgressEvery * setting_.workers) == 0) {
    setting_.engine.Progress(path.c_str());
  }
  if (!known || !reaches_[entry.place]->ok()) {
    Fail(shownPath(), known && setting_.placeErrors[entry.place] != 0 ? setting_.placeErrors[entry.place] : ENOENT);
    return true;
  }
  TarnEntryStatus now{};
  TarnOwnedFd handle(reaches_[entry.place]->Open(entry.path, &now));
  if (!handle.valid()) {
    const int err = errno;
    if ((err == EACCES || err == EPERM) && setting_.dryRun && BelowAShutFolder(entry)) {
      ++counts_.unchecked;
    } else if (err == EACCES || err == EPERM) {
      Fail(shownPath(), err);
    } else {
      Skip(shownPath(), err == ELOOP ? "link" : err == EXDEV ? "mount" : "gone");
    }
    return true;
  }
  // A link is never followed, whatever number its file system gave it.
  if (S_ISLNK(now.mode) || now.device != entry.device || now.inode != entry.inode) {
    Skip(shownPath(), S_ISLNK(now.mode) ? "link" : "replaced");
    return true;
  }
  // What the undo gives back: the recorded mode, its set-id bits left out
  // where they are not safe. Found so already: back (an earlier undo's).
  const bool setIdSafe = SetIdIsSafe(entry);
  const uint32_t backMode = setIdSafe ? entry.mode : entry.mode & ~static_cast<uint32_t>(S_ISUID | S_ISGID);
  if ((Same(entry.uid, entry.gid, entry.mode, now) || Same(entry.uid, entry.gid, backMode, now)) &&
      !Same(entry.newUid, entry.newGid, entry.newMode, now)) {
    ++counts_.alreadyBack;  // journaled ahead of a change never made
    return true;
  }
  if (!LeftByTheChange(entry, now)) {
    Skip(shownPath(), "changed");
    return true;
  }
  // A file that has other names now: the same inode may be reached from
  // outside the share (a link made since the change), and the undo, like
  // the change, does not follow it there.
  if (LeftForItsHardLinks(setting_.administrator, false, now.mode, now.links)) {
    Skip(shownPath(), "hardlinks", kErrorHardLinked);
    return true;
  }
  PropertyValue record;
  TakeCurrentStatus(&record, now);
  record.path = path.c_str();
  record.actingUid = setting_.self;
  record.modeSet = true;
  record.newMode = static_cast<int32_t>(backMode & 07777);
  record.ownerSet = entry.uid != now.uid;
  record.groupSet = entry.gid != now.gid;
  record.newUid = entry.uid;
  record.newGid = entry.gid;
  record.modeRecursive = record.ownerRecursive = true;
  record.fd = handle.get();
  if ((record.ownerSet || record.groupSet) && !setting_.administrator) {
    // Owners are given back only by an administrator, as they are given.
    Fail(shownPath(), EPERM);
    return true;
  }
  if (setting_.dryRun && !setting_.administrator && now.uid != setting_.self) {
    // What the engine leaves as not the user's own (a change made while they
    // were an administrator): not counted as restorable.
    ++counts_.notPermitted;
    return true;
  }
  ++counts_.restorable;
  if (!setIdSafe) {
    ++counts_.setIdLeftOut;
    List(shownPath(), "setid");
  }
  if (setting_.dryRun) return true;
  if (batch_ != nullptr) {
    const int place = setting_.journalPlaces[entry.place];
    if (batch_->Place() != place) batch_->UsePlace(place, places[entry.place].root);
  }
  setting_.engine.ChangeEntry(batch_, record, setting_.report);
  held_.push_back(std::move(handle));
  // A folder is given back before what it holds is reached through it.
  if (S_ISDIR(now.mode)) setting_.engine.FlushJournal(batch_);
  if (batch_ == nullptr || batch_->Empty()) held_.clear();
  if (batch_ != nullptr && batch_->Failed()) {
    setting_.journalFailed.store(true);
    return false;
  }
  return true;
}

bool UndoWorker::Finish() {
  const bool ok = setting_.dryRun || setting_.engine.FlushJournal(batch_);
  held_.clear();
  if (batch_ != nullptr && batch_->Failed()) setting_.journalFailed.store(true);
  return ok && !setting_.journalFailed.load();
}

}  // namespace Ondel
