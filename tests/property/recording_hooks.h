// The handler's side of the change engine, recorded: error items as raw
// errno values, progress paths, refusals and stop-flag tests, so a test sees
// exactly what the engine and the checks reported.
#pragma once

#include <sys/vfs.h>

#include <set>
#include <string>
#include <vector>

#include "ondel/change_engine.h"

namespace tarntest {

struct RecordingHooks : Ondel::ChangeHooks {
  bool admin = true;
  int stopAfterProgress = -1;  // raise the stop flag after this many progress writes
  std::vector<std::string> progress;
  std::vector<int> errnos;
  int error = 0;
  std::set<std::string> refusedFolders;  // CheckFsType refuses these paths

  bool IsAdministrator() const override { return admin; }
  mutable int stopTests = 0;
  bool stopNow = false;
  bool StopRequested() const override {
    ++stopTests;
    return stopNow || (stopAfterProgress >= 0 && static_cast<int>(progress.size()) >= stopAfterProgress);
  }
  void SetError(int e) override { error = e; }
  void SetErrorNo(Json::Value& list, const char*, int err) override {
    errnos.push_back(err);
    Json::Value item;
    item["code"] = err;
    list["errItems"].append(item);
  }
  int FolderFsType(int fd, const char*) override {
    struct statfs st {};
    return fstatfs(fd, &st) == 0 ? 1 : -1;
  }
  bool CheckFsType(int, const std::string& path, Json::Value&) override {
    if (refusedFolders.count(path) == 0) return true;
    error = 444;
    return false;
  }
  void WriteProgress(const char* path) override { progress.push_back(path); }
};

}  // namespace tarntest
