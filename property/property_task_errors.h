// The error numbers of a task's own failures, and the reply of a failed
// task-store write.
#pragma once

#include <json/json.h>

#include "tarn/task.h"

namespace Ondel {

// The task's background child ended without storing its result: it was
// killed, or its final write failed.
const int kErrorChildLost = 460;
// The task store could not be written because its file system is full.
const int kErrorStoreFull = 461;

// "stop" could not remove the task's record: it stays, and a later
// "status" reports how the task ended.
const int kErrorStopNotRemoved = 470;

// 461 when the task store's file system is full, else 401; the detail says
// which, so that neither reads like a failed fork (a bare 401).
inline int TaskStoreError(const VRK::Task& task, Json::Value* detail) {
  const bool full = task.storeFull();
  (*detail)["reason"] = full ? "task store full" : "task store";
  return full ? kErrorStoreFull : 401;
}

}  // namespace Ondel
