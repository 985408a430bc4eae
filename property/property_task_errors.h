// The error numbers of a task's own failures, and the reply of a failed
// task-store write.
#pragma once

#include <json/json.h>

#include "ondel/module_errors.h"
#include "tarn/task.h"

namespace Ondel {

// 461 when the task store's file system is full, else 401; the detail says
// which, so that neither reads like a failed fork (a bare 401).
inline int TaskStoreError(const VRK::Task& task, Json::Value* detail) {
  const bool full = task.storeFull();
  (*detail)["reason"] = full ? "task store full" : "task store";
  return full ? kErrorStoreFull : kErrorFailed;
}

}  // namespace Ondel
