// The handler's side of the change engine, recorded: error items as raw
// errno values, progress paths and stop-flag tests, so a test sees
// exactly what the engine and the checks reported.
#pragma once

#include <string>
#include <vector>

#include "ondel/change_engine.h"

namespace tarntest {

struct RecordingHooks : Ondel::ChangeHooks {
  int stopAfterProgress = -1;  // raise the stop flag after this many progress writes
  std::vector<std::string> progress;
  std::vector<int> errnos;
  int error = 0;

  mutable int stopTests = 0;
  bool stopNow = false;
  bool StopRequested() const override {
    ++stopTests;
    return stopNow || (stopAfterProgress >= 0 && static_cast<int>(progress.size()) >= stopAfterProgress);
  }
  void SetError(int e) override { error = e; }
  // The raw errno is the code, so a test sees it in the report too.
  int ErrorCode(const char*, int err) override {
    errnos.push_back(err);
    return err;
  }
  void WriteProgress(const char* path) override { progress.push_back(path); }
};

}  // namespace tarntest
