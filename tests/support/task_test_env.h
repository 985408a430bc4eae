// For tests of the task store: a state folder of the test program's own,
// named in a tarn.conf that the store reads in this process and that
// `tarn-webapi call` gets through --config. The configuration is read once per
// process, so the environment sets it up before the first test runs.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tarn/conf.h"
#include "tarn/dornlib.h"
#include "tarn/task.h"
#include "tarn/users.h"
#include "test_support.h"

namespace tarntest {

class TaskStoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.reset(new TempDir);
    config_ = WriteTestConfig(*dir_);
    TarnConfSetPath(config_);
    // Background children outlive the process that forked them; as their
    // subreaper this process can wait for them like for its own.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override { dir_.reset(); }

  static const std::string& Config() { return config_; }
  static const TempDir& Dir() { return *dir_; }

 private:
  static std::unique_ptr<TempDir> dir_;
  static std::string config_;
};

inline std::unique_ptr<TempDir> TaskStoreEnvironment::dir_;
inline std::string TaskStoreEnvironment::config_;

// The user this process acts as when it needs no other: root as root.
inline std::string SelfUser() { return TarnProcessUserName(); }

// Waits up to limit for pid, a child (or an orphan this process reaps), to
// end: its exit status, -1 when it was killed, -2 when it did not end in time.
inline int WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs body in a forked process switched to user for good (the real identity
// switch) and returns what body returned; {"switchFailed": true} when the
// switch was refused, null when the process died. beforeSwitch, when given,
// runs in that process before the switch.
inline Json::Value InUserProcess(const std::string& user, const std::function<Json::Value()>& body,
                                 const std::function<void()>& beforeSwitch = nullptr) {
  return ParseJson(AnswerFromChild([&] {
    Json::Value result;
    if (beforeSwitch) beforeSwitch();
    if (DornLibUGIDSet(nullptr, user.c_str()) < 0) {
      result["switchFailed"] = true;
    } else {
      result = body();
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, result);
  }));
}

}  // namespace tarntest
