// "undo": every journaled entry of a change whose identity, owner, group
// and mode are still exactly what the change left gets back what it had;
// anything else is left alone and counted. The work runs in the background
// child of "set" (HandlePropertySaveAction), through the same engine.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "ondel/journal_handler.h"
#include "ondel/undo_reach.h"
#include "tarn/dornlib.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/path.h"
#include "tarn/share.h"
#include "tarn/strings.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Journal";
const unsigned int kSkippedKept = 1000;
const unsigned int kProgressEvery = 500;

// The share root as the journal recorded it, if it is still that share's
// root and the user may change files in it now.
int OpenPlace(const TarnJournalPlace& place, const std::string& user, const std::string& session, bool admin) {
  PathInfo info;
  if (PathInfoFactory::create(user.c_str(), place.share, info) == 0 || info.realRoot != place.root) {
    errno = ENOENT;
    return -1;
  }
  int level = 0;
  int flags = 0;
  const bool home = IsDirUserHome(info.shareName.c_str(), nullptr) != 0;
  // As for "set": administrators may change any share's files.
  if (!admin && !home &&
      (DornLibGetPrivilege(place.share.c_str(), user.c_str(), session.c_str(), &level, &flags) != 0 || level != 2 ||
       (flags & TARN_PRIVILEGE_DENIED) != 0)) {
    errno = EACCES;
    return -1;
  }
  TARN_SHARE* share = nullptr;
  if (TARNShareGet(home ? "homes" : info.shareName.c_str(), &share) >= 0) {
    const bool closed = share->readOnly || share->encrypted;
    TARNShareFree(share);
    if (closed) {
      errno = EROFS;
      return -1;
    }
  }
  return TarnOpenBeneathShare(place.root.c_str(), false, 0);
}

bool Same(uint32_t uid, uint32_t gid, uint32_t mode, const TarnEntryStatus& now) {
  return now.uid == uid && now.gid == gid && now.mode == mode;
}

// What the change left, or part of it: a change killed between its mode
// and its owner leaves one written and the other not. Anything else was
// changed by someone since.
bool LeftByTheChange(const TarnJournalEntry& entry, const TarnEntryStatus& now) {
  return (now.uid == entry.newUid || now.uid == entry.uid) && (now.gid == entry.newGid || now.gid == entry.gid) &&
         (now.mode == entry.newMode || now.mode == entry.mode);
}

struct UndoCounts {
  uint64_t restorable = 0;
  uint64_t changedSince = 0;
  uint64_t alreadyBack = 0;
  uint64_t failed = 0;  // before the engine: unreachable shares, owners not the user's to give
  Json::Value skippedItems{Json::arrayValue};
  Json::Value failedItems{Json::arrayValue};
};

void Skip(UndoCounts& counts, const std::string& path, const char* why) {
  ++counts.changedSince;
  if (counts.skippedItems.size() >= kSkippedKept) return;
  Json::Value item(Json::objectValue);
  item["path"] = TarnEscapeForDisplay(path);
  item["reason"] = why;
  counts.skippedItems.append(item);
}

}  // namespace

TarnJournalChange OndelJournalHandler::JournalRecord(const VRK::Task& task) const {
  TarnJournalChange record;
  record.task = task.getTaskId();
  record.folders = change_.folders;
  record.items = change_.items;
  Json::Value asked(Json::objectValue);
  asked["undo"] = change_.task;
  record.asked = TarnJsonCompact(asked);
  record.undoOf = change_.task;
  return record;
}

bool OndelJournalHandler::FindUndoable() {
  const std::string id = Request()->GetParam("taskid", "").asString();
  TarnJournal journal(geteuid());
  if (!journal.FindChange(id, &change_)) {
    SetError(kErrorNoSuchChange);
    return false;
  }
  if (!change_.undoneBy.empty()) {
    Json::Value detail;
    detail["undoneBy"] = change_.undoneBy;
    SetError(kErrorAlreadyUndone, detail);
    return false;
  }
  // A change whose task record is gone, finished, or whose child has ended
  // (stopped, killed) is over.
  VRK::TaskMgr tasks(loginUser_.c_str());
  std::unique_ptr<VRK::Task> task(tasks.getTask(id.c_str()));
  if (task && !task->isFinished() && TarnTaskChildStateOf(task.get()) != TarnTaskChildState::kEnded) {
    SetError(kErrorStillRunning);
    return false;
  }
  return true;
}

void OndelJournalHandler::HandleUndo() {
  if (!FindUndoable()) return;
  if (Request()->GetParam("dry_run", false).asBool()) {
    Json::Value work;
    UndoEntries(work, true);
    SetResponse(work);
    return;
  }
  HandlePropertySaveAction();
}

bool OndelJournalHandler::RunInChild(const Json::Value& /*dirPaths*/, Json::Value& work) {
  const bool ok = UndoEntries(work, false);
  const bool journaled = EndJournal();
  if (!StopRequested() && journaled && CurrentTask() != nullptr) {
    TarnJournal(geteuid()).MarkUndone(change_.task, CurrentTask()->getTaskId());
  }
  work["result"] = ok && journaled ? "success" : "fail";
  if (!(ok && journaled)) work["errno"]["code"] = GetError() != 0 ? GetError() : 401;
  return ok;
}

bool OndelJournalHandler::UndoEntries(Json::Value& work, bool dryRun) {
  TarnJournal journal(geteuid());
  const std::vector<TarnJournalPlace> places = journal.Places(change_.task);
  std::vector<std::unique_ptr<UndoReach>> reaches;
  std::vector<int> placeErrors;
  for (const TarnJournalPlace& place : places) {
    const int fd = OpenPlace(place, loginUser_, sessionId_, isAdmin_);
    placeErrors.push_back(fd < 0 ? errno : 0);
    reaches.push_back(std::make_unique<UndoReach>(fd));
  }

  UndoCounts counts;
  WalkTally* tally = Hooks().Tally();
  std::vector<OwnedFd> held;  // the handles of the queued changes, until they are made
  unsigned int seen = 0;
  const uid_t self = geteuid();
  JournalBatch* const batch = Hooks().Journal();
  const bool visited = journal.ForEachEntryNewestFirst(change_.task, [&](int64_t, const TarnJournalEntry& entry) {
    if (StopRequested()) return false;
    const bool known = entry.place >= 0 && static_cast<size_t>(entry.place) < places.size();
    const std::string path = known ? places[entry.place].root + entry.path : entry.path;
    // What the user sees, made only for an entry that is reported.
    const auto shownPath = [&] { return known ? places[entry.place].share + entry.path : entry.path; };
    if (!dryRun && seen++ % kProgressEvery == 0) WriteProgress(path.c_str());
    if (!known || !reaches[entry.place]->ok()) {
      ++counts.failed;
      SetErrorNo(work, shownPath().c_str(), known && placeErrors[entry.place] != 0 ? placeErrors[entry.place] : ENOENT);
      return true;
    }
    TarnEntryStatus now{};
    OwnedFd handle(reaches[entry.place]->Open(entry.path, &now));
    if (!handle.valid()) {
      const int err = errno;
      if (err == EACCES || err == EPERM) {
        ++counts.failed;
        SetErrorNo(work, shownPath().c_str(), err);
      } else {
        Skip(counts, shownPath(), err == ELOOP ? "link" : err == EXDEV ? "mount" : "gone");
      }
      return true;
    }
    // A link is never followed, whatever number its file system gave it.
    if (S_ISLNK(now.mode) || now.device != entry.device || now.inode != entry.inode) {
      Skip(counts, shownPath(), S_ISLNK(now.mode) ? "link" : "replaced");
      return true;
    }
    if (Same(entry.uid, entry.gid, entry.mode, now) && !Same(entry.newUid, entry.newGid, entry.newMode, now)) {
      ++counts.alreadyBack;  // journaled ahead of a change never made
      return true;
    }
    if (!LeftByTheChange(entry, now)) {
      Skip(counts, shownPath(), "changed");
      return true;
    }
    PropertyValue record;
    TakeCurrentStatus(&record, now);
    record.path = path.c_str();
    record.actingUid = self;
    record.modeSet = true;
    record.newMode = static_cast<int32_t>(entry.mode & 07777);
    record.ownerSet = entry.uid != now.uid;
    record.groupSet = entry.gid != now.gid;
    record.newUid = entry.uid;
    record.newGid = entry.gid;
    record.modeRecursive = record.ownerRecursive = true;
    record.fd = handle.get();
    if ((record.ownerSet || record.groupSet) && !isAdmin_) {
      // Owners are given back only by an administrator, as they are given.
      ++counts.failed;
      SetErrorNo(work, shownPath().c_str(), EPERM);
      return true;
    }
    ++counts.restorable;
    if (dryRun) return true;
    if (batch && !batch->SetPlace(places[entry.place].share, places[entry.place].root)) return false;
    ChangeProperty(record, work, true);
    held.push_back(std::move(handle));
    // A folder is given back before what it holds is reached through it.
    if (S_ISDIR(now.mode)) ChangeEngine(Hooks(), isAdmin_).FlushJournal();
    if (!batch || batch->Empty()) held.clear();
    return !(batch && batch->Failed());
  });
  if (!dryRun) ChangeEngine(Hooks(), isAdmin_).FlushJournal();
  held.clear();

  if (dryRun) {
    Json::Value preview(Json::objectValue);
    preview["restorable"] = static_cast<Json::UInt64>(counts.restorable);
    preview["changedSince"] = static_cast<Json::UInt64>(counts.changedSince);
    preview["alreadyBack"] = static_cast<Json::UInt64>(counts.alreadyBack);
    preview["failed"] = static_cast<Json::UInt64>(counts.failed);
    preview["skippedItems"] = counts.skippedItems;
    work["preview"] = preview;
    work.removeMember("errItems");
    return visited;
  }
  Json::Value engine;
  tally->AddSummary(engine);
  Json::Value summary(Json::objectValue);
  summary["restored"] = engine["summary"]["changed"];
  summary["skippedChangedSince"] = static_cast<Json::UInt64>(counts.changedSince);
  summary["alreadyBack"] = static_cast<Json::UInt64>(counts.alreadyBack);
  summary["notPermitted"] = engine["summary"]["skipped"];
  summary["failed"] = static_cast<Json::UInt64>(counts.failed + engine["summary"]["failed"].asUInt64());
  work["undo"] = change_.task;
  work["summary"] = summary;
  work["skippedItems"] = counts.skippedItems;
  if (!visited)
    TarnLog(LOG_ERR, "%s (%d) The journal of %s could not be read", kSource, __LINE__, change_.task.c_str());
  return visited && !StopRequested() && summary["failed"].asUInt64() == 0 && !(batch && batch->Failed());
}

}  // namespace Ondel
