// "status": the progress of the login user's task, and its outcome once.
#include <memory>

#include "ondel/log_lines.h"
#include "ondel/property_handler.h"
#include "tarn/log.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";
}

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
    SetError(401, response);
    return;
  }
  const bool finished = task->isFinished();
  if (finished) {
    // The child stores its final "data" and the finished state in one
    // update, so "data" read after the finished state is the final one,
    // even when the child ended between the first read and this one.
    Json::Value final = task->getProperty("data");
    if (!final.isNull()) data = final;
  }
  response["finished"] = finished;
  response["applyPath"] = task->getProperty("applyPath");
  response["data"] = data;
  // Only a reply that reports the task finished may remove it: a task that
  // finished after the first look stays for the next poll, so its outcome
  // always reaches a reply before the record goes.
  if (task->isFinished() && finished) task->remove();
  SetResponse(response);
}

}  // namespace Ondel
