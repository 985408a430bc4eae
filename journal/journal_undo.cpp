// "undo": every journaled entry of a change whose identity, owner, group
// and mode are still exactly what the change left gets back what it had;
// anything else is left alone and counted. The work runs in the background
// child of a background task like that of "set", through the same engine.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "ondel/change_reply.h"
#include "ondel/journal_handler.h"
#include "ondel/log_lines.h"
#include "ondel/module_errors.h"
#include "ondel/share_access.h"
#include "ondel/undo_threads.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/path.h"
#include "tarn/strings.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Journal";

// The share root as the journal recorded it, if it is still that share's
// root and the user may change files in it now.
int OpenPlace(const TarnJournalPlace& place, const std::string& user, const std::string& session, bool admin) {
  PathInfo info;
  if (PathInfoFactory::create(user.c_str(), place.share, info) == 0 || info.realRoot != place.root) {
    errno = ENOENT;
    return -1;
  }
  // As for "set": the same rule of who may write in the share, and a share
  // that is locked or read-only now takes no change back.
  const bool home = IsDirUserHome(info.shareName.c_str(), nullptr) != 0;
  const SharePrivilegeAnswer answer = AskSharePrivilege({user, session, admin}, place.share, home);
  if (answer.error != 0 || answer.privilege != SharePrivilege::kReadWrite) {
    errno = EACCES;
    return -1;
  }
  ShareState state;
  if (!ReadShareState(ShareRecordName(info.shareName), &state)) {
    errno = ENOENT;
    return -1;
  }
  if (state.readOnly || state.encrypted) {
    errno = EROFS;
    return -1;
  }
  return TarnOpenBeneathShare(place.root.c_str(), false, 0);
}

Json::Value PreviewOf(const UndoCounts& counts) {
  Json::Value preview(Json::objectValue);
  preview["restorable"] = static_cast<Json::UInt64>(counts.restorable);
  preview["changedSince"] = static_cast<Json::UInt64>(counts.changedSince);
  preview["alreadyBack"] = static_cast<Json::UInt64>(counts.alreadyBack);
  preview["failed"] = static_cast<Json::UInt64>(counts.failed);
  preview["unchecked"] = static_cast<Json::UInt64>(counts.unchecked);
  preview["setIdLeftOut"] = static_cast<Json::UInt64>(counts.setIdLeftOut);
  preview["notPermitted"] = static_cast<Json::UInt64>(counts.notPermitted);
  preview["skippedItems"] = counts.skippedItems;
  return preview;
}

}  // namespace

// An undo is journaled like any change, and trimming the journal for room
// keeps the change it undoes.
class OndelJournalHandler::UndoWork : public BackgroundWork {
 public:
  explicit UndoWork(OndelJournalHandler& handler) : handler_(handler) {}
  bool Journaled() const override { return true; }
  TarnJournalChange JournalRecord(const VRK::Task& task) const override { return handler_.UndoRecord(task); }
  std::string UndoneChange() const override { return handler_.change_.task; }
  const WalkTally* Counts() const override { return handler_.ProgressCounts(); }
  void Run(Json::Value& work) override { handler_.Undo(work); }

 private:
  OndelJournalHandler& handler_;
};

TarnJournalChange OndelJournalHandler::UndoRecord(const VRK::Task& task) const {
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
  UndoWork work(*this);
  StartInBackground(work);
}

bool OndelJournalHandler::Undo(Json::Value& work) {
  const bool ok = UndoEntries(work, false);
  const bool journaled = EndJournal();
  // Only an undo that put back or accounted for every entry marks the
  // change undone: after a failed one, another may still finish it.
  if (ok && !StopRequested() && journaled && CurrentTask() != nullptr) {
    TarnJournal(geteuid()).MarkUndone(change_.task, CurrentTask()->getTaskId());
  }
  work["result"] = ok && journaled ? "success" : "fail";
  if (!(ok && journaled)) work["errno"]["code"] = GetError() != 0 ? GetError() : kErrorFailed;
  return ok;
}

bool OndelJournalHandler::UndoEntries(Json::Value& work, bool dryRun) {
  TarnJournal journal(geteuid());
  const std::vector<TarnJournalPlace> places = journal.Places(change_.task);
  std::vector<TarnOwnedFd> roots;
  std::vector<int> placeErrors;
  for (const TarnJournalPlace& place : places) {
    roots.emplace_back(OpenPlace(place, loginUser_, sessionId_, isAdmin_));
    placeErrors.push_back(roots.back().valid() ? 0 : errno);
  }
  // Every place in the undo's own journal before any worker starts: the
  // workers' batches take them as they are, never asking the store.
  JournalBatch* const batch = dryRun ? nullptr : Hooks().Journal();
  if (batch != nullptr) batch->EntriesStandAlone();
  std::vector<int> journalPlaces;
  for (const TarnJournalPlace& place : places) {
    if (batch != nullptr && !batch->SetPlace(place.share, place.root)) {
      SetError(kErrorJournal);
      TarnLog(LOG_ERR, "%s (%d) The journal of this undo could not be written", kSource, LogLine::kUndoJournalFailed);
      return false;
    }
    journalPlaces.push_back(batch != nullptr ? batch->Place() : -1);
  }

  UndoRelay relay(Hooks());
  ChangeEngine engine(relay, isAdmin_);
  ChangeReport report;
  UndoSetting setting(engine, relay, report, places, placeErrors, journalPlaces, geteuid(), isAdmin_, dryRun,
                      &OndelPropertyHandler::StopRequested);
  std::vector<int> rootFds;
  for (const TarnOwnedFd& root : roots) rootFds.push_back(root.get());
  UndoCounts counts;
  const auto visit = [&](const std::function<bool(const TarnJournalEntry&)>& each) {
    return journal.ForEachEntryNewestFirst(change_.task,
                                           [&](int64_t, const TarnJournalEntry& entry) { return each(entry); });
  };
  if (dryRun) {
    // The undo itself gives these back before anything else; the preview
    // changes nothing, so what lies below them stays out of its reach.
    bool read = false;
    if (!isAdmin_) {
      for (const TarnJournalEntry& folder : UndoWayFolders(visit, false, &read)) {
        setting.shutFolders.insert({folder.place, folder.path});
      }
    }
    UndoWorker one(setting, rootFds, nullptr);
    const bool visited = journal.ForEachEntryNewestFirst(
        change_.task, [&](int64_t, const TarnJournalEntry& entry) { return one.Undo(entry); });
    work["preview"] = PreviewOf(one.counts());
    const Json::Value unreadable = UnreadableOf(change_);
    if (!unreadable.isNull()) work["preview"]["unreadable"] = unreadable;
    // The preview's failures are in its own counts, not in error items.
    return visited;
  }
  bool visited = true;
  if (!isAdmin_) visited = UndoOpenTheWay(setting, visit, rootFds, batch, counts);
  if (visited && !StopRequested() && !setting.journalFailed.load()) {
    const int disk = roots.empty() || !roots[0].valid() ? -1 : roots[0].get();
    visited = UndoInWorkers(setting, journal.EntryFiles(change_.task), WalkWorkersFor(disk), rootFds, batch, counts);
  }
  Json::Value tally;
  Hooks().Tally()->AddSummary(tally);
  Json::Value summary(Json::objectValue);
  summary["restored"] = tally["summary"]["changed"];
  summary["skippedChangedSince"] = static_cast<Json::UInt64>(counts.changedSince);
  summary["alreadyBack"] = static_cast<Json::UInt64>(counts.alreadyBack);
  summary["setIdLeftOut"] = static_cast<Json::UInt64>(counts.setIdLeftOut);
  summary["notPermitted"] = tally["summary"]["skipped"];
  summary["failed"] = static_cast<Json::UInt64>(counts.failed + tally["summary"]["failed"].asUInt64());
  // What does not read cannot be put back: the undo is not complete.
  const Json::Value unreadable = UnreadableOf(change_);
  if (!unreadable.isNull()) summary["unreadable"] = unreadable;
  work["undo"] = change_.task;
  work["summary"] = summary;
  work["skippedItems"] = counts.skippedItems;
  AddErrItems(report, work);
  const bool whole = visited && unreadable.isNull();
  if (!whole) {
    TarnLog(LOG_ERR, "%s (%d) The journal of %s could not be read whole (%lld batches, %lld entries unreadable)",
            kSource, LogLine::kUndoEntriesUnread, change_.task.c_str(),
            static_cast<long long>(change_.unreadableBatches), static_cast<long long>(change_.unreadableEntries));
    SetError(kErrorJournalUnreadable);
  }
  if (setting.journalFailed.load()) SetError(kErrorJournal);
  return whole && !StopRequested() && summary["failed"].asUInt64() == 0 && !setting.journalFailed.load() &&
         !(batch && batch->Failed());
}

}  // namespace Ondel
