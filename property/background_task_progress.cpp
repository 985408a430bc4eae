// Progress of a background task's child, reported through its record.
#include <time.h>
#include <unistd.h>

#include "ondel/background_task.h"
#include "ondel/log_lines.h"
#include "tarn/log.h"
#include "tarn/strings.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";

// How often the child looks whether its record is still in the store.
const double kRecordCheckSeconds = 1.0;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

// A record lost without "stop" or "status" removing it (its store replaced
// after damage, its log deleted, its folder removed) would leave this child
// unseen and unstoppable, changing the tree while "status" answers it
// finished: it is recorded again with what "status" and "stop" read. A
// stopped child is not: its record was removed on purpose.
void BackgroundTask::KeepRecorded(const char* path, bool now, const WalkTally* counts) {
  VRK::Task* task = task_.get();
  if (task == nullptr || StopRequested()) return;
  const double at = Now();
  if (!now && at - lastRecordCheck_ < kRecordCheckSeconds) return;
  lastRecordCheck_ = at;
  if (!runningData_.isObject()) runningData_ = task->getProperty("data");
  Json::Value data = runningData_;
  if (!data.isObject()) {
    data = Json::Value(Json::objectValue);
    data["taskid"] = task->getTaskId();
    data["pid"] = static_cast<int>(getpid());
  }
  if (counts != nullptr) counts->AddProgress(data);
  Json::Value properties(Json::objectValue);
  properties["data"] = data;
  properties["child"] = TarnTaskChildValue(getpid());
  if (path != nullptr) properties["applyPath"] = Json::Value(TarnEscapeForDisplay(path));
  task->recordAgain(properties);
}

// No update bracket: each path is one whole write, and a reader needs no
// more than the latest one. Without a task (the change run directly, by the
// driver of tests and benchmarks) there is nobody to report to.
void BackgroundTask::WriteProgress(const char* path, const WalkTally* counts) {
  VRK::Task* task = task_.get();
  if (task == nullptr) return;
  KeepRecorded(path, false, counts);
  // Names are bytes; the reply that carries this is JSON.
  if (task->setProperty("applyPath", Json::Value(TarnEscapeForDisplay(path != nullptr ? path : ""))) == 0) {
    TarnLog(LOG_ERR, "%s (%d) Failed to write applyPath.", kSource, LogLine::kApplyPathFailed);
  }
}

// The parent's running "data" ({"taskid", "pid"}, which "stop" reads) with
// the counts added: one whole write, like the path's.
void BackgroundTask::WriteCounts(const WalkTally* counts) {
  VRK::Task* task = task_.get();
  if (task == nullptr || counts == nullptr) return;
  if (!runningData_.isObject()) runningData_ = task->getProperty("data");
  if (!runningData_.isObject()) return;
  Json::Value data = runningData_;
  counts->AddProgress(data);
  if (task->setProperty("data", data) == 0) {
    TarnLog(LOG_ERR, "%s (%d) Failed to write the progress counts.", kSource, LogLine::kCountsFailed);
  }
}

}  // namespace Ondel
