// The journal of a background task's change: its record before the fork,
// its batch in the child, its end.
#include <unistd.h>

#include <ctime>
#include <memory>

#include "ondel/background_task.h"
#include "ondel/log_lines.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

}  // namespace

bool BackgroundTask::BeginJournal(const BackgroundWork& work, FileWebAPI& reply) {
  if (!TarnJournalEnabled()) return true;
  VRK::Task& task = *task_;
  TarnJournalChange change = work.JournalRecord(task);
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
      reply.SetError(kErrorUndoRunning, detail);
      return false;
    }
    const bool full = journal.NoSpace();
    TarnLog(LOG_ERR, "%s (%d) The change's journal could not be written%s; nothing was changed", kSource,
            LogLine::kChangeJournalFailed, full ? " (no space)" : "");
    task.remove();
    Json::Value detail;
    detail["reason"] = full ? "journal full" : "journal";
    reply.SetError(kErrorJournal, detail);
    return false;
  }
  journalTask_ = change.task;
  return true;
}

bool BackgroundTask::TrimJournal(bool oldest, const std::string& undone) {
  if (!TarnJournalEnabled()) return false;
  TarnJournal journal(geteuid());
  return oldest ? journal.MakeRoom(undone) : journal.Trim(TarnJournalConfiguredLimits(), undone);
}

JournalBatch* BackgroundTask::OpenJournalBatch() {
  if (!journalTask_.empty() && !journal_) journal_ = std::make_unique<JournalBatch>(geteuid(), journalTask_);
  return journal_.get();
}

bool BackgroundTask::EndJournal(FileWebAPI& reply) {
  // A change that never needed its batch (its checks failed, or nothing
  // was to be changed) is over too: an ended change may be dropped for room.
  if (!journal_) return journalTask_.empty() || TarnJournal(geteuid()).EndChange(journalTask_);
  const bool ok = journal_->End();
  if (!ok) reply.SetError(kErrorJournal);
  return ok;
}

}  // namespace Ondel
