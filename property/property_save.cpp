// "set": create the task, fork, answer at once from the parent; the child
// does the work and reports only through the task record.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ondel/log_lines.h"
#include "ondel/property_handler.h"
#include "property_task_errors.h"
#include "tarn/log.h"
#include "tarn/process.h"
#include "tarn/task.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";
const int kWaitSeconds = 60;
// More items than the descriptors the child may hold less these: each
// item's handle stays open from its check to its change, and the stores,
// the journal, the log and the walk need some of their own.
const int kErrorTooManyItems = 468;
const rlim_t kDescriptorsBesideItems = 1024;

// The most items a change may hold open at once, or 0 for no bound.
rlim_t MostItems() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return 0;
  return limit.rlim_max > kDescriptorsBesideItems ? limit.rlim_max - kDescriptorsBesideItems : 1;
}
}  // namespace

void OndelPropertyHandler::HandlePropertySaveAction() {
  Json::Value work;
  files_ = Request()->GetParam("files", Json::Value());
  const Json::Value dirPaths = Request()->GetParam("dir_paths", "");

  const rlim_t most = MostItems();
  if (most != 0 && files_.isArray() && files_.size() > most) {
    Json::Value detail;
    detail["reason"] = "too many items";
    detail["most"] = static_cast<Json::UInt64>(most);
    SetError(kErrorTooManyItems, detail);
    return;
  }
  // The journal gives back what its limits no longer keep before the task
  // store is written: on a disk it filled, nothing could start otherwise.
  TrimJournal(false);
  VRK::Task* task = new VRK::Task(loginUser_.c_str(), nullptr);
  while (!task->exists() && task->storeFull() && TrimJournal(true)) {
    delete task;
    task = new VRK::Task(loginUser_.c_str(), nullptr);
  }
  SetCurrentTask(task);
  // A task the store could not record would be answered as running and then
  // reported finished with no result: refuse it, saying why, so that a full
  // disk is not mistaken for a failed fork.
  if (!task->exists()) {
    Json::Value detail;
    SetError(TaskStoreError(*task, &detail), detail);
    return;
  }
  // No change starts without its journal.
  if (!dryRun_ && !BeginJournal(*task)) return;

  // The child gets a session of its own and none of the request's
  // descriptors: the client's connection closes with the parent's reply.
  const int pid = QLIBCProcForkEx(QLIBC_FORK_NEW_SESSION | QLIBC_FORK_DETACH);
  if (pid < 0) {
    TarnLog(LOG_ERR, "%s (%d) Failed to fork().", kSource, LogLine::kForkFailed);
    SetError(401);
    return;
  }

  if (pid > 0) {
    Json::Value first(Json::objectValue);
    first["taskid"] = task->getTaskId();
    first["pid"] = pid;
    task->beginUpdate();
    task->setProperty("data", first);
    // Lets "status" tell that the child has ended, and "stop" that a pid
    // is still the child's.
    TarnTaskChildRecord(task, pid);
    if (task->endUpdate() == 0)
      TarnLog(LOG_ERR, "%s (%d) Failed to write progress.", kSource, LogLine::kProgressEndFailed);
    work["running"] = 1;
    work["taskid"] = task->getTaskId();
    SetResponse(work);
    return;
  }

  signal(SIGTERM, TerminationSignalHandler);
  WaitForTaskDataReady(task, "data", kWaitSeconds);
  runningData_ = task->getProperty("data");
  OpenJournalBatch();
  RunInChild(dirPaths, work);

  work["pid"] = static_cast<int>(getpid());
  work["taskid"] = task->getTaskId();
  // The outcome goes where "status" will look: into the record again when
  // it was lost since the last progress.
  KeepTaskRecorded(nullptr, true);
  task->beginUpdate();
  task->setProperty("data", work);
  if (task->finish(false) == 0) TarnLog(LOG_ERR, "%s (%d) Failed to write progress.", kSource, LogLine::kFinishFailed);
  _exit(0);
}

}  // namespace Ondel
