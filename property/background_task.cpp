// A background task's start: the record, the journal's record, the fork,
// the parent's reply; in the child the work, its final "data" and the end.
#include "ondel/background_task.h"
#include "ondel/module_errors.h"

#include <signal.h>
#include <unistd.h>

#include "ondel/log_lines.h"
#include "property_task_errors.h"
#include "tarn/log.h"
#include "tarn/process.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";
const int kWaitSeconds = 60;

// Written only by the signal handler: a type a handler may set safely.
volatile sig_atomic_t g_stopFlag = 0;

}  // namespace

void BackgroundTask::TerminationSignalHandler(int signalNumber) {
  if (signalNumber == SIGTERM) g_stopFlag = 1;
}

bool BackgroundTask::StopRequested() { return g_stopFlag != 0; }

void BackgroundTask::Start(BackgroundWork& work, FileWebAPI& reply) {
  // The journal gives back what its limits no longer keep before the task
  // store is written: on a disk it filled, nothing could start otherwise.
  TrimJournal(false, work.UndoneChange());
  task_ = std::make_unique<VRK::Task>(loginUser_.c_str(), nullptr);
  while (!task_->exists() && task_->storeFull() && TrimJournal(true, work.UndoneChange())) {
    task_ = std::make_unique<VRK::Task>(loginUser_.c_str(), nullptr);
  }
  VRK::Task* task = task_.get();
  // A task the store could not record would be answered as running and then
  // reported finished with no result: refuse it, saying why, so that a full
  // disk is not mistaken for a failed fork.
  if (!task->exists()) {
    Json::Value detail;
    reply.SetError(TaskStoreError(*task, &detail), detail);
    return;
  }
  // No change starts without its journal.
  if (work.Journaled() && !BeginJournal(work, reply)) return;

  // The child gets a session of its own and none of the request's
  // descriptors: the client's connection closes with the parent's reply.
  const int pid = QLIBCProcForkEx(TARN_FORK_NEW_SESSION | TARN_FORK_DETACH);
  if (pid < 0) {
    TarnLog(LOG_ERR, "%s (%d) Failed to fork().", kSource, LogLine::kForkFailed);
    reply.SetError(kErrorFailed);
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
    Json::Value running;
    running["running"] = 1;
    running["taskid"] = task->getTaskId();
    reply.SetResponse(running);
    return;
  }

  signal(SIGTERM, TerminationSignalHandler);
  TarnTaskWaitForData(task, "data", kWaitSeconds);
  runningData_ = task->getProperty("data");
  OpenJournalBatch();
  Json::Value outcome;
  work.Run(outcome);

  outcome["pid"] = static_cast<int>(getpid());
  outcome["taskid"] = task->getTaskId();
  // The outcome goes where "status" will look: into the record again when
  // it was lost since the last progress.
  KeepRecorded(nullptr, true, work.Counts());
  task->beginUpdate();
  task->setProperty("data", outcome);
  if (task->finish(false) == 0) TarnLog(LOG_ERR, "%s (%d) Failed to write progress.", kSource, LogLine::kFinishFailed);
  _exit(0);
}

}  // namespace Ondel
