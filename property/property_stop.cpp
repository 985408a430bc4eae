// "stop": signal the background child of the login user's task and remove
// the task.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ondel/log_lines.h"
#include "ondel/module_errors.h"
#include "ondel/property_handler.h"
#include "property_task_errors.h"
#include "tarn/log.h"
#include "tarn/task_child.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// The record is ours, but read defensively: anything that is not an
// integral number in range reads as 0, which is never signalled.
int ProcessIdOf(const Json::Value& data) {
  if (!data.isObject()) return 0;
  const Json::Value& pid = data["pid"];
  if (pid.isInt()) return pid.asInt();
  return 0;
}

}  // namespace

void OndelPropertyHandler::HandleProgressCancelAction() {
  Json::Value data;
  std::unique_ptr<VRK::TaskMgr> manager(new VRK::TaskMgr(loginUser_.c_str()));
  VRK::Task* task = manager->getTask(Request()->GetParam("taskid", "").asCString());
  SetCurrentTask(task);
  if (task == nullptr) {
    data["finished"] = true;
    SetResponse(data);
    return;
  }

  bool signalled = false;
  if (TarnTaskWaitForDataKey(task, "data", "pid", 60) == 0) {
    TarnLog(LOG_ERR, "%s:%d Failed to get json data", kSource, LogLine::kStopDataFailed);
  } else if ((data = task->getProperty("data")).isNull()) {
    TarnLog(LOG_ERR, "%s (%d) Failed to get json data", kSource, LogLine::kStopTaskDataFailed);
  } else {
    const int pid = ProcessIdOf(data);
    if (pid <= 0) {
      TarnLog(LOG_ERR, "%s (%d) invalid process id", kSource, LogLine::kStopPidInvalid);
    } else if (TarnTaskChildSignal(task, pid, SIGTERM) == 0) {
      // Signalled only when pid is still the child that "set" recorded: a
      // pid reused by another process reads as gone.
      signalled = true;
    } else if (errno != ESRCH) {
      const int err = errno;
      TarnLog(LOG_ERR, "%s (%d) Failed to kill delete process, reason=%s(%d)", kSource, LogLine::kStopKillFailed,
              strerror(err), err);
    }
  }

  if (signalled) {
    data["result"] = "cancel";
    data["finished"] = true;
  }
  if (!task->remove()) {
    // The record stays, and a later "status" reports the task's own end:
    // the reply says so instead of an answer that the record contradicts.
    Json::Value detail;
    TaskStoreError(*task, &detail);
    detail["signalled"] = signalled;
    detail["data"] = data;
    SetError(kErrorStopNotRemoved, detail);
    return;
  }
  if (signalled) {
    SetResponse(data);
  } else {
    SetError(kErrorFailed, data);
  }
}

}  // namespace Ondel
