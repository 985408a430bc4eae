// "status": the progress of the login user's task, and its outcome once.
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

}  // namespace

void OndelPropertyHandler::HandleProgressGetAction() {
  Json::Value response;
  std::unique_ptr<VRK::TaskMgr> manager(new VRK::TaskMgr(loginUser_.c_str()));
  VRK::Task* task = manager->getTask(Request()->GetParam("taskid", "").asCString());
  SetCurrentTask(task);
  if (task == nullptr) {
    response["finished"] = true;
    SetResponse(response);
    return;
  }

  Json::Value data = task->getProperty("data");
  if (data.isNull()) {
    TarnLog(LOG_ERR, "%s (%d) Failed to get json data", kSource, LogLine::kStatusDataFailed);
    SetError(kErrorFailed, response);
    return;
  }
  bool finished = task->isFinished();
  bool lost = false;
  if (finished) {
    // The child stores its final "data" and the finished state in one
    // update, so "data" read after the finished state is the final one,
    // even when the child ended between the first read and this one.
    Json::Value final = task->getProperty("data");
    if (!final.isNull()) data = final;
  } else if (TarnTaskChildStateOf(task) == TarnTaskChildState::kEnded && !task->isFinished()) {
    // Checked after the child was seen gone: a child that stored its result
    // and then ended is finished by now.
    TarnLog(LOG_ERR, "%s (%d) The task's process ended without a result", kSource, LogLine::kChildLost);
    lost = finished = true;
    data["result"] = "fail";
    data["errno"]["code"] = kErrorChildLost;
  }
  response["finished"] = finished;
  response["applyPath"] = task->getProperty("applyPath");
  response["data"] = data;
  // Only a reply that reports the task finished may remove it, and only
  // once the removal is stored: the outcome reaches exactly one reply. A
  // task that finished after the first look stays for the next poll.
  if (finished && (lost || task->isFinished()) && !task->remove()) {
    // Reported again would be reported twice: the outcome waits for a
    // reply that can remove it.
    Json::Value detail;
    SetError(TaskStoreError(*task, &detail), detail);
    return;
  }
  SetResponse(response);
}

}  // namespace Ondel
