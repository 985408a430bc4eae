// "set" with "recursive": the background task that applies the change to
// the item and, for a folder, to everything below it on its mount, by the
// change engine's walk with the ACL change as its entry action.
#include <cerrno>
#include <memory>

#include "ondel/acl_entry_access.h"
#include "ondel/acl_tree.h"
#include "ondel/background_task.h"
#include "ondel/change_engine.h"
#include "ondel/change_engine_decisions.h"
#include "ondel/change_reply.h"
#include "ondel/module_errors.h"
#include "tarn/acl_journal.h"
#include "tarn/conf.h"
#include "tarn/fs.h"
#include "tarn/users.h"

namespace Ondel {

namespace {

// Joins the engine to the task, the tally and the reply's error. It holds references only, so all
// four must outlive it; Walk declares the action ahead of the hooks and the hooks ahead of the
// engine for that reason.
class AclTreeHooks : public ChangeHooks {
 public:
  AclTreeHooks(OndelPropertyBase& handler, BackgroundTask& task, WalkTally& tally, const AclTreeAction& action)
      : handler_(handler), task_(task), tally_(tally), action_(action) {}
  // A change whose journal fails stops before what it could not record.
  bool StopRequested() const override { return BackgroundTask::StopRequested() || action_.JournalFailed(); }
  void SetError(int error) override { handler_.SetError(error); }
  int ErrorCode(const char* path, int err) override {
    // A file system without ACLs below the item answers as the item's would.
    if (err == ENOTSUP) return kErrorFsWithoutAcl;
    return handler_.ErrorCodeOf(path, err);
  }
  void WriteProgress(const char* path) override { task_.WriteProgress(path, &tally_); }
  WalkTally* Tally() override { return &tally_; }
  void WriteCounts() override { task_.WriteCounts(&tally_); }

 private:
  OndelPropertyBase& handler_;
  BackgroundTask& task_;
  WalkTally& tally_;
  const AclTreeAction& action_;
};

// Decided once, from the device of the item the walk starts at, and used for the whole tree.
unsigned int WorkersFor(const struct stat& status) {
  const TarnConf conf;
  return WalkWorkerCount(conf.Info("walk_workers", ""), TarnUsableProcessors(), TarnDeviceIsRotational(status.st_dev));
}

class AclTreeWork : public BackgroundWork {
 public:
  AclTreeWork(TARN::APIRequest& request, const AclTreeRequest& asked, OndelPropertyBase& handler, BackgroundTask& task)
      : request_(request), asked_(asked), handler_(handler), task_(task) {}

  bool Journaled() const override { return false; }
  TarnJournalChange JournalRecord(const VRK::Task& task) const override {
    TarnJournalChange change;
    change.task = task.getTaskId();
    return change;
  }
  const WalkTally* Counts() const override { return &tally_; }
  // The walk must finish first, as the tally and the report are filled by it. A failure without a
  // specific error set on the handler is answered as kErrorFailed, so a failed result never lacks
  // a code. A preview carries its counts in place of the error items and summary.
  void Run(Json::Value& work) override {
    const bool ok = Walk();
    work["result"] = ok ? "success" : "fail";
    if (!ok) work["errno"]["code"] = handler_.GetError() != 0 ? handler_.GetError() : kErrorFailed;
    if (asked_.preview) {
      work["preview"] = tally_.Preview();
    } else {
      AddErrItems(report_, work);
      tally_.AddSummary(work);
    }
  }

 private:
  bool Walk() {
    // Resolved again here: what the child changes is what it checked.
    AclEntryHandle entry;
    const int error = OpenAclEntry(request_, true, &entry);
    TarnAccount login;
    // An error from opening the entry wins over an unknown user, because the account is looked up
    // only when the open succeeded.
    if (error != 0 || !TarnAccountByName(asked_.loginUser, &login)) {
      handler_.SetError(error != 0 ? error : kErrorNoSuchUser);
      return false;
    }
    // The journal is made before anything is changed; no change starts
    // without it.
    std::unique_ptr<TarnAclJournalWriter> journal;
    // A preview writes nothing, so it needs no journal, and without a task there is no id to file
    // one under. The pointer then stays null and the action skips journaling.
    if (!asked_.preview && TarnJournalEnabled() && task_.Task() != nullptr) {
      TarnAclJournalPrune(login.uid, TarnJournalConfiguredLimits().keepSeconds);
      journal.reset(new TarnAclJournalWriter);
      if (!journal->Create(login.uid, task_.Task()->getTaskId(), {entry.info.shareRoot, entry.info.realRoot})) {
        handler_.SetError(kErrorJournal);
        return false;
      }
    }
    // The action borrows the journal's raw pointer, so the unique_ptr is declared before it and
    // destroyed after it. The root given here has to be a leading part of each path walked, or the
    // action refuses to journal the entry.
    AclTreeAction action(asked_.change, journal.get(), entry.info.realRoot);
    AclTreeHooks hooks(handler_, task_, tally_, action);
    ChangeEngine engine(hooks, asked_.administrator, WorkersFor(entry.status));
    engine.SetEntryAction(&action);
    const std::string path = entry.info.realPath;
    PropertyValue record;
    // The record borrows both the path's characters and the entry's descriptor, so path and entry
    // have to stay alive and unchanged until the walk is over.
    record.path = path.c_str();
    TakeCurrentStatus(&record, entry.status);
    record.fd = entry.handle.get();
    record.actingUid = login.uid;
    record.dryRun = asked_.preview;
    record.changeHardLinked = asked_.changeHardLinked;
    const bool isFolder = S_ISDIR(entry.status.st_mode);
    if (asked_.countTotal) {
      const uint64_t below = isFolder ? engine.CountTree(record) : 0;
      if (BackgroundTask::StopRequested()) return false;
      // The item itself is the 1: a single file gives a total of 1, a folder with 10 entries below
      // it gives 11.
      tally_.SetTotal(1 + below);
      task_.WriteCounts(&tally_);
    }
    // The item is changed on its own first; when that fails, nothing below it is tried.
    bool ok = engine.ChangeProperty(record, report_, false);
    if (ok && isFolder) ok = engine.DirPropertyRecursiveChange(record, report_, 0);
    task_.WriteProgress(path.c_str(), &tally_);
    // The journal is closed whether or not the walk succeeded, and a failing close fails the
    // change. This comes before the stop test so that a walk ended by its journal reports
    // kErrorJournal.
    if ((journal != nullptr && !journal->Close()) || action.JournalFailed()) {
      handler_.SetError(kErrorJournal);
      return false;
    }
    if (BackgroundTask::StopRequested()) return false;
    if (asked_.preview) return true;
    return ok && !report_.AnyFailed();
  }

  TARN::APIRequest& request_;
  const AclTreeRequest asked_;
  OndelPropertyBase& handler_;
  BackgroundTask& task_;
  WalkTally tally_;
  ChangeReport report_;
};

}  // namespace

void StartAclTreeSet(TARN::APIRequest& request, const AclTreeRequest& asked, OndelPropertyBase& reply) {
  BackgroundTask task(asked.loginUser);
  // The work copies asked but refers to the request, the reply and the task, which therefore have
  // to last as long as it does.
  AclTreeWork work(request, asked, reply, task);
  task.Start(work, reply);
}

}  // namespace Ondel
