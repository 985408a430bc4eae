// The life of one background task of the property module, whatever its
// work ("set", its preview, an undo): the record made (the journal trimmed
// for room when the store is full), the change's journal record, the
// fork, the parent's reply, the progress the child reports and its final
// "data". The handler that runs the request owns it, and with it the task
// object; destroying it frees that object, never the record.
#pragma once

#include <json/json.h>

#include <csignal>
#include <memory>
#include <string>

#include "ondel/file_webapi.h"
#include "ondel/journal_batch.h"
#include "ondel/walk_tally.h"
#include "tarn/journal.h"
#include "tarn/task.h"

namespace Ondel {

// What a background task does, handed to BackgroundTask::Start.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // Whether the change is journaled: its record is stored before the fork
  // (a preview's is not).
  virtual bool Journaled() const = 0;
  // The journal record of the change of task.
  virtual TarnJournalChange JournalRecord(const VRK::Task& task) const = 0;
  // The change this work undoes, which trimming the journal keeps: none
  // for "set".
  virtual std::string UndoneChange() const { return std::string(); }
  // The counts the progress carries, or null when the request did not ask
  // for them.
  virtual const WalkTally* Counts() const = 0;
  // In the child: everything between its start and its final write, into
  // work (which becomes the final "data").
  virtual void Run(Json::Value& work) = 0;
};

class BackgroundTask {
 public:
  explicit BackgroundTask(std::string loginUser) : loginUser_(std::move(loginUser)) {}

  // The whole start: in the request process the reply {"running", "taskid"}
  // or an error, through reply; in the child work.Run, the final "data" and
  // _exit, so that it never returns there.
  void Start(BackgroundWork& work, FileWebAPI& reply);

  // The request's task object: the one Start made, or one that "status"
  // or "stop" looked up (or null); owned from here on.
  VRK::Task* Task() const { return task_.get(); }
  void Adopt(VRK::Task* task) { task_.reset(task); }

  // Stores path as the task's "applyPath"; a failed write is logged and
  // the work goes on. Without a task (the change run directly, by the
  // driver of tests and benchmarks) there is nobody to report to.
  void WriteProgress(const char* path, const WalkTally* counts);
  // Stores the running "data" with the counts' "done" and "total"; nothing
  // without counts.
  void WriteCounts(const WalkTally* counts);
  // In the child: records its task again when the record was lost from
  // the store, looking at most once a second unless now.
  void KeepRecorded(const char* path, bool now, const WalkTally* counts);

  // In the child: the batch of its journal, once the record was stored
  // (null otherwise), and the change's end in the journal; false, with
  // error 462 through reply, when the journal failed.
  JournalBatch* OpenJournalBatch();
  JournalBatch* JournalBatchInUse() const { return journal_.get(); }
  bool EndJournal(FileWebAPI& reply);

  // Installed for signal 15 by the child; it only raises the stop flag,
  // the one thing the module keeps for its whole process.
  static void TerminationSignalHandler(int signalNumber);
  static bool StopRequested();

 private:
  // Before the task is recorded: the journal trimmed to its limits, and,
  // with oldest, its oldest change dropped for room. False when the
  // journal is off or nothing could go.
  bool TrimJournal(bool oldest, const std::string& undone);
  // Before the fork: the change's record, synced; false, with error 462 or
  // 467 through reply and the task removed, when it could not be stored.
  bool BeginJournal(const BackgroundWork& work, FileWebAPI& reply);

  const std::string loginUser_;
  std::unique_ptr<VRK::Task> task_;
  std::string journalTask_;  // the task whose journal record BeginJournal stored
  std::unique_ptr<JournalBatch> journal_;
  Json::Value runningData_;     // the running "data" as the parent stored it
  double lastRecordCheck_ = 0;  // when KeepRecorded last looked
};

}  // namespace Ondel
