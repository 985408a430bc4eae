#pragma once

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <vector>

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
// choosing its operation by the request's method name. The operations share
// two process-wide variables: the stop flag, raised only by the termination
// signal, and the current task, the task object of the request that runs in
// this process (the handler object that stored it frees it).
class OndelPropertyHandler : public OndelPropertyBase {
 public:
  OndelPropertyHandler(TARN::APIRequest* request, TARN::APIResponse* response);
  ~OndelPropertyHandler() override;

  void Process() override;

  void HandlePropertySaveAction();
  void HandleProgressGetAction();
  void HandleProgressCancelAction();

  // Stores path as the current task's "applyPath"; a failed write is
  // logged and the work goes on.
  void WriteProgress(const char* path);
  // Stores the running "data" with the tally's "done" and "total"; a failed
  // write is logged and the work goes on.
  void WriteCounts();
  // In the background child: records its task again when the record was
  // lost from the store, looking at most once a second unless now.
  void KeepTaskRecorded(const char* path, bool now);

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

  // Installed for signal 15 by the background child of "set"; it only
  // raises the stop flag.
  static void TerminationSignalHandler(int signalNumber);
  static bool StopRequested();
  static VRK::Task* CurrentTask();

 protected:
  // The task object of this request; the destructor frees it.
  static void SetCurrentTask(VRK::Task* task);
  Json::Value& Files() { return files_; }
  // A preview: the same checks and walk as "set", nothing written, and the
  // final "data" carries "preview" instead of the error items.
  void SetDryRun(bool dryRun) { dryRun_ = dryRun; }
  // Between the checks and the change: nothing here; the test driver
  // pauses there to change what was checked.
  virtual void ChecksPassed() {}
  // Before the fork of a change: its journal record, synced, unless the
  // journal is off (property_journal.cpp). False, with error 462 set and
  // the task removed, when it could not be stored: the change must not
  // start.
  bool BeginJournal(VRK::Task& task);
  // Before a change's task is recorded: the journal trimmed to its limits
  // (TarnJournal::Trim), and, with oldest, its oldest change dropped for
  // room (a task store that met a full disk tries again while this is
  // true). Nothing when the journal is off.
  bool TrimJournal(bool oldest);
  // The change this request's change undoes, which trimming keeps: none
  // for "set".
  virtual std::string UndoneChange() const { return std::string(); }
  // The journal record of this request's change: for "set" its folders,
  // items and what it asks for.
  virtual TarnJournalChange JournalRecord(const VRK::Task& task) const;
  // The background child's work between its start and its final write:
  // for "set" (and its preview) ChangeItems.
  virtual bool RunInChild(const Json::Value& dirPaths, Json::Value& work) { return ChangeItems(dirPaths, work); }
  // The hooks the engine of this handler reports through.
  ChangeHooks& Hooks();
  // How many workers walk a tree on the disk of what fd is open on: the
  // walk_workers setting, or what that disk and the processors allow.
  unsigned int WalkWorkersFor(int fd) const;
  bool DryRun() const { return dryRun_; }
  // In the child: the batch of its journal, when BeginJournal recorded one.
  JournalBatch* OpenJournalBatch();
  // The change's end in its journal; false when the journal failed.
  bool EndJournal();

  class EngineHooks;

 private:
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
  std::string journalTask_;  // the task whose journal record BeginJournal stored
  std::unique_ptr<JournalBatch> journal_;
  Json::Value runningData_;  // the running "data" as the parent stored it
};

}  // namespace Ondel
