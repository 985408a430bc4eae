// Progress of the background child of "set", reported through its task.
#include "ondel/log_lines.h"
#include "ondel/property_handler.h"
#include "tarn/log.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";
}

// No update bracket: each path is one whole write, and a reader needs no
// more than the latest one. Without a task (the change run directly, by the
// driver of tests and benchmarks) there is nobody to report to.
void OndelPropertyHandler::WriteProgress(const char* path) {
  VRK::Task* task = CurrentTask();
  if (task == nullptr) return;
  // Names are bytes; the reply that carries this is JSON.
  if (task->setProperty("applyPath", Json::Value(TarnEscapeForDisplay(path != nullptr ? path : ""))) == 0) {
    TarnLog(LOG_ERR, "%s (%d) Failed to write applyPath.", kSource, LogLine::kApplyPathFailed);
  }
}

// The parent's running "data" ({"taskid", "pid"}, which "stop" reads) with
// the counts added: one whole write, like the path's.
void OndelPropertyHandler::WriteCounts() {
  VRK::Task* task = CurrentTask();
  if (task == nullptr || !CountsAsked()) return;
  if (!runningData_.isObject()) runningData_ = task->getProperty("data");
  if (!runningData_.isObject()) return;
  Json::Value data = runningData_;
  tally_.AddProgress(data);
  if (task->setProperty("data", data) == 0) {
    TarnLog(LOG_ERR, "%s (%d) Failed to write the progress counts.", kSource, LogLine::kCountsFailed);
  }
}

}  // namespace Ondel
