#pragma once

#include <csignal>
#include <vector>

#include "ondel/property_base.h"
#include "tarn/conf.h"
#include "tarn/path.h"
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

  // Installed for signal 15 by the background child of "set"; it only
  // raises the stop flag.
  static void TerminationSignalHandler(int signalNumber);
  static bool StopRequested();
  static VRK::Task* CurrentTask();

 protected:
  // The task object of this request; the destructor frees it.
  static void SetCurrentTask(VRK::Task* task);

 private:
  TarnConf conf_;
  Json::Value files_;
  std::vector<PathInfo> pathInfos_;
};

}  // namespace Ondel
