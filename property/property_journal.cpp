// The journal of a change, seen from the handler: its record before the
// fork, its batch in the child, its end.
#include <unistd.h>

#include <ctime>
#include <memory>

#include "ondel/log_lines.h"
#include "ondel/property_handler.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// The parameters of "set" that say what it changes; the folders and items
// are kept apart.
const char* const kAskedKeys[] = {
    "owner", "group", "mode", "posix_owner_recur", "posix_mode_recur", "exec_only_where_present", "folder_mode"};

}  // namespace

TarnJournalChange OndelPropertyHandler::JournalRecord(const VRK::Task& task) const {
  Json::Value asked(Json::objectValue);
  for (const char* key : kAskedKeys) {
    if (Request()->HasParam(key)) asked[key] = Request()->GetParam(key);
  }
  TarnJournalChange change;
  change.task = task.getTaskId();
  change.folders = TarnJsonCompact(Request()->GetParam("dir_paths", Json::Value(Json::arrayValue)));
  change.items = TarnJsonCompact(Request()->GetParam("files", Json::Value(Json::arrayValue)));
  change.asked = TarnJsonCompact(asked);
  return change;
}

bool OndelPropertyHandler::BeginJournal(VRK::Task& task) {
  if (!TarnJournalEnabled()) return true;
  TarnJournalChange change = JournalRecord(task);
  change.started = static_cast<int64_t>(time(nullptr));
  TarnJournal journal(geteuid());
  // An undo's task that has not ended in the store (nor its child) is
  // running, or about to: its record is written before its fork.
  const auto undoRunning = [this](const std::string& undoTask) {
    VRK::TaskMgr tasks(loginUser_.c_str());
    std::unique_ptr<VRK::Task> other(tasks.getTask(undoTask.c_str()));
    return other && !other->isFinished() && TarnTaskChildStateOf(other.get()) != TarnTaskChildState::kEnded;
  };
  if (!journal.BeginChange(change, TarnJournalConfiguredLimits(), undoRunning)) {
    if (!journal.RunningUndo().empty()) {
      task.remove();
      Json::Value detail;
      detail["runningUndo"] = journal.RunningUndo();
      SetError(kErrorUndoRunning, detail);
      return false;
    }
    const bool full = journal.NoSpace();
    TarnLog(LOG_ERR, "%s (%d) The change's journal could not be written%s; nothing was changed", kSource,
            LogLine::kChangeJournalFailed, full ? " (no space)" : "");
    task.remove();
    Json::Value detail;
    detail["reason"] = full ? "journal full" : "journal";
    SetError(kErrorJournal, detail);
    return false;
  }
  journalTask_ = change.task;
  return true;
}

bool OndelPropertyHandler::TrimJournal(bool oldest) {
  if (!TarnJournalEnabled()) return false;
  TarnJournal journal(geteuid());
  return oldest ? journal.MakeRoom(UndoneChange()) : journal.Trim(TarnJournalConfiguredLimits(), UndoneChange());
}

JournalBatch* OndelPropertyHandler::OpenJournalBatch() {
  if (!journalTask_.empty() && !journal_) journal_ = std::make_unique<JournalBatch>(geteuid(), journalTask_);
  return journal_.get();
}

bool OndelPropertyHandler::EndJournal() {
  // A change that never needed its batch (its checks failed, or nothing
  // was to be changed) is over too: an ended change may be dropped for room.
  if (!journal_) return journalTask_.empty() || TarnJournal(geteuid()).EndChange(journalTask_);
  const bool ok = journal_->End();
  if (!ok) SetError(kErrorJournal);
  return ok;
}

}  // namespace Ondel
