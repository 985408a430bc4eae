#pragma once

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <vector>

#include "ondel/background_task.h"
#include "ondel/change_engine.h"
#include "ondel/folder_checks.h"
#include "ondel/journal_batch.h"
#include "ondel/property_base.h"
#include "ondel/property_value.h"
#include "ondel/walk_tally.h"
#include "tarn/conf.h"
#include "tarn/path.h"
#include "tarn/search.h"
#include "tarn/task.h"

namespace Ondel {

// "TARN.Ondel.Property" "set", "status" and "stop": one object per request,
// choosing its operation by the request's method name. Each operation is
// one file: "set" hands its change to a BackgroundTask (property_save.cpp),
// which the preview and the undo start their work with too; "status" and
// "stop" give it the task object they look up. The one process-wide
// variable is the stop flag, raised only by the termination signal.
class OndelPropertyHandler : public OndelPropertyBase {
 public:
  OndelPropertyHandler(TARN::APIRequest* request, TARN::APIResponse* response);
  ~OndelPropertyHandler() override;

  void Process() override;

  void HandlePropertySaveAction();
  void HandleProgressGetAction();
  void HandleProgressCancelAction();

  // The task's reports (BackgroundTask), with the tally's counts when the
  // request asked for them.
  void WriteProgress(const char* path) { background_.WriteProgress(path, ProgressCounts()); }
  void WriteCounts() { background_.WriteCounts(ProgressCounts()); }
  void KeepTaskRecorded(const char* path, bool now) { background_.KeepRecorded(path, now, ProgressCounts()); }

  // The work of the background child of "set", in this order: the folder and
  // item checks (files then holds real paths and path infos one record per
  // item), then the change of every item. Each reports through the handler's
  // error number, and the change through the report of what it could not do.
  bool CheckFoldersAndItems(const Json::Value& dirPaths, Json::Value& work);
  // Both steps for the items in the files field, with work's "result" and,
  // on failure, "errno"."code" set, and the report's error items (but for a
  // preview): all the background child of "set" does between its start and
  // its final write. Also run directly by a driver for tests and benchmarks.
  bool ChangeItems(const Json::Value& dirPaths, Json::Value& work);
  bool ApplyFileProperty(ChangeReport& report);
  bool ChangeProperty(PropertyValue& record, ChangeReport& report, bool descendant);
  bool DirPropertyRecursiveChange(PropertyValue& record, ChangeReport& report, unsigned int changed);
  // Keeps an earlier search's records of a changed item in step with it.
  bool ApplySearchResult(FileSearch::DornSearchDBTask* database, std::string& share, const std::string& path,
                         const PropertyValue& record);
  // One transfer-log record for a changed item.
  void WriteLog(std::string user, std::string path, struct stat status, bool recursive);

  // Installed for signal 15 by the background child; it only raises the
  // stop flag.
  static void TerminationSignalHandler(int signalNumber) { BackgroundTask::TerminationSignalHandler(signalNumber); }
  static bool StopRequested() { return BackgroundTask::StopRequested(); }
  // The task object of this request, or null; freed with the handler.
  VRK::Task* CurrentTask() const { return background_.Task(); }

 protected:
  void SetCurrentTask(VRK::Task* task) { background_.Adopt(task); }
  Json::Value& Files() { return files_; }
  // A preview: the same checks and walk as "set", nothing written, and the
  // final "data" carries "preview" instead of the error items.
  void SetDryRun(bool dryRun) { dryRun_ = dryRun; }
  // Between the checks and the change: nothing here; the test driver
  // pauses there to change what was checked.
  virtual void ChecksPassed() {}
  // The task of work started: the record, the fork, the reply; the work
  // runs in the child (BackgroundTask::Start).
  void StartInBackground(BackgroundWork& work) { background_.Start(work, *this); }
  // The counts the progress carries: the tally's, when the request asked
  // for them.
  const WalkTally* ProgressCounts() const { return CountsAsked() ? &tally_ : nullptr; }
  // The hooks the engine of this handler reports through.
  ChangeHooks& Hooks();
  // How many workers walk a tree on the disk of what fd is open on: the
  // walk_workers setting, or what that disk and the processors allow.
  unsigned int WalkWorkersFor(int fd) const;
  bool DryRun() const { return dryRun_; }
  // In the child: the batch of its journal, when its record was stored.
  JournalBatch* OpenJournalBatch() { return background_.OpenJournalBatch(); }
  // The change's end in its journal; false, with error 462, when the
  // journal failed.
  bool EndJournal() { return background_.EndJournal(*this); }

  class EngineHooks;

 private:
  class SetWork;
  // Whether the request asked for the counted form of progress and result:
  // it sent any of the parameters that came with it (a preview always does).
  bool CountsAsked() const;
  // Item i's checked handle and status into record.
  void TakeCheckedItem(unsigned int i, PropertyValue& record);
  // Whether item i is a folder whose tree the record changes.
  bool WalksTree(unsigned int i, const PropertyValue& record) const;
  // The pre-pass of count_total: the entries the change will meet, as the
  // tally's total, written at once.
  void CountEntries(PropertyValue record);

  TarnConf conf_;
  Json::Value files_;
  std::vector<PathInfo> pathInfos_;
  std::vector<CheckedItem> checkedItems_;  // one per item, from the checks to its change
  std::unique_ptr<EngineHooks> hooks_;
  WalkTally tally_;
  bool dryRun_ = false;
  // Last, so that it goes first: the task object before the rest.
  BackgroundTask background_;
};

}  // namespace Ondel
