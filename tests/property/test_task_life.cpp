// A background task's whole life across processes, the way "set" will run
// it: a request process creates the task and forks a detached child through
// QLIBCProcForkEx, stores {"taskid", "pid"} and leaves; the child reports
// progress and its result; "status" and "stop" come from `tarn-webapi call`,
// each a process of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "ondel/property_handler.h"
#include "tarn/process.h"
#include "tarn/task.h"
#include "tarn/task_child.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using tarntest::CallResult;
using tarntest::TaskStoreEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

const char kApi[] = "TARN.Ondel.Property";

// Exit codes of the background child.
const int kReleased = 0;
const int kStopped = 3;
const int kGaveUp = 4;

// Plays the part of "set" in the request process and in its child.
class LifeHarness : public Ondel::OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;

  // Returns {"taskid", "pid"} in the request process; never returns in the
  // child, which reports progress until release exists or the stop flag is
  // raised, then stores its final "data" and finishes.
  Json::Value Start(const std::string& release) {
    SetCurrentTask(new VRK::Task(loginUser_.c_str(), nullptr));
    VRK::Task* task = CurrentTask();
    const int pid = QLIBCProcForkEx(TARN_FORK_NEW_SESSION | TARN_FORK_DETACH);
    if (pid == 0) RunChild(release);
    Json::Value data;
    data["taskid"] = task->getTaskId();
    data["pid"] = pid;
    task->beginUpdate();
    task->setProperty("data", data);
    TarnTaskChildRecord(task, pid);
    data["stored"] = task->endUpdate();
    return data;
  }

 private:
  [[noreturn]] void RunChild(const std::string& release) {
    signal(SIGTERM, TerminationSignalHandler);
    VRK::Task* task = CurrentTask();
    TarnTaskWaitForData(task, "data", 60);
    bool released = false;
    for (int i = 1; i <= 3000; ++i) {
      WriteProgress(("/share/walk/" + std::to_string(i)).c_str());
      if (StopRequested()) break;
      if ((released = access(release.c_str(), F_OK) == 0)) break;
      usleep(10000);
    }
    Json::Value work;
    work["pid"] = static_cast<int>(getpid());
    work["taskid"] = task->getTaskId();
    task->beginUpdate();
    if (released) {
      work["result"] = "success";
    } else {
      work["result"] = "fail";
      work["errno"]["code"] = GetError();
    }
    task->setProperty("data", work);
    task->finish(false);
    _exit(StopRequested() ? kStopped : released ? kReleased : kGaveUp);
  }
};

struct Worker {
  std::string id;
  pid_t pid = -1;
  std::string release;
};

class TaskLife : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = tarntest::SelfUser();
    log_ = TaskStoreEnvironment::Dir() / "life.log";
    tarntest::WriteFile(log_, "", 0666);  // the calls write it as their user
    options_.environment = {"TARN_LOG_FILE=" + log_};
  }
  void TearDown() override {
    // A failed test must not leave a child running.
    for (const Worker& w : workers_) {
      tarntest::WriteFile(w.release, "", 0644);
      if (tarntest::WaitForExit(w.pid, std::chrono::seconds(5)) == -2) kill(w.pid, SIGKILL);
    }
  }

  Worker Start(const std::string& user) {
    Worker w;
    static int serial = 0;
    w.release = TaskStoreEnvironment::Dir() / ("release-" + std::to_string(++serial));
    EXPECT_EQ(TarnTaskStorePrepare(user.c_str()), 0);
    const Json::Value started = tarntest::InUserProcess(user, [&] {
      TARN::APIIdentity who;
      who.loginUser = user;
      TARN::APIRequest request(kApi, 1, "set", Json::Value(Json::objectValue), {}, who);
      TARN::APIResponse response;
      LifeHarness handler(&request, &response);
      return handler.Start(w.release);
    });
    EXPECT_EQ(started["stored"], 1) << started.toStyledString();
    w.id = started["taskid"].asString();
    w.pid = started["pid"].asInt();
    if (w.pid > 0) workers_.push_back(w);
    return w;
  }

  CallResult Request(const std::string& user, const char* method, const std::string& id) {
    return tarntest::Call(TaskStoreEnvironment::Config(), user, {kApi, "1", method, "taskid=" + id}, options_);
  }

  // Polls "status" until the child has reported progress.
  CallResult WaitUntilRunning(const std::string& user, const Worker& w) {
    CallResult r;
    for (int i = 0; i < 200; ++i) {
      r = Request(user, "status", w.id);
      if (r.reply["data"]["applyPath"].isString()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }

  Json::Value FirstForm(const Worker& w) {
    Json::Value data;
    data["taskid"] = w.id;
    data["pid"] = w.pid;
    return data;
  }

  void LivesAndEndsOnItsOwn(const std::string& user) {
    const Worker w = Start(user);
    ASSERT_GT(w.pid, 0);
    const CallResult running = WaitUntilRunning(user, w);
    ASSERT_EQ(running.exitCode, 0) << running.out << running.err;
    EXPECT_EQ(running.reply["data"]["finished"], false);
    EXPECT_EQ(running.reply["data"]["data"], FirstForm(w));
    EXPECT_TRUE(std::regex_match(running.reply["data"]["applyPath"].asString(), std::regex("/share/walk/[0-9]+")))
        << running.out;
    EXPECT_EQ(Request(user, "status", w.id).reply["data"]["finished"], false) << "the record stays while it runs";

    tarntest::WriteFile(w.release, "", 0644);
    EXPECT_EQ(tarntest::WaitForExit(w.pid, std::chrono::seconds(20)), kReleased);
    const CallResult finished = Request(user, "status", w.id);
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(finished.reply["data"]["finished"], true);
    Json::Value final = FirstForm(w);
    final["result"] = "success";
    EXPECT_EQ(finished.reply["data"]["data"], final) << finished.out;
    EXPECT_TRUE(finished.reply["data"]["applyPath"].isString());

    EXPECT_EQ(Request(user, "status", w.id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
    EXPECT_EQ(tarntest::ReadFile(log_), "") << "nothing on the way was a failure";
  }

  void StopsTheChildAndRemovesTheRecord(const std::string& user) {
    const Worker w = Start(user);
    ASSERT_GT(w.pid, 0);
    ASSERT_EQ(WaitUntilRunning(user, w).reply["data"]["finished"], false);

    const CallResult stopped = Request(user, "stop", w.id);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
    Json::Value expected = FirstForm(w);
    expected["result"] = "cancel";
    expected["finished"] = true;
    EXPECT_EQ(stopped.reply["data"], expected) << stopped.out;
    EXPECT_EQ(tarntest::WaitForExit(w.pid, std::chrono::seconds(10)), kStopped) << "it ends at its next flag test";

    // The child's final write found the record gone and did not bring it back.
    for (const char* method : {"status", "stop"}) {
      EXPECT_EQ(Request(user, method, w.id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n") << method;
    }
    EXPECT_EQ(tarntest::ReadFile(log_), "");
  }

  std::string self_;
  std::string log_;
  tarntest::RunOptions options_;
  std::vector<Worker> workers_;
};

TEST_F(TaskLife, RunningFormThenTheFinishedFormOnceThenFinishedAlone) { LivesAndEndsOnItsOwn(self_); }

TEST_F(TaskLife, StopSignalsTheChildWhichEndsAndTheRecordGoes) { StopsTheChildAndRemovesTheRecord(self_); }

TEST_F(TaskLife, TheSameLifeForAUserWhoIsNotRoot) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  LivesAndEndsOnItsOwn(alice.name);
  StopsTheChildAndRemovesTheRecord(alice.name);
}

TEST_F(TaskLife, StatusOfATaskWithoutDataIsError401AndKeepsTheRecord) {
  ASSERT_EQ(TarnTaskStorePrepare(self_.c_str()), 0);
  std::unique_ptr<VRK::Task> task(new VRK::Task(self_.c_str(), nullptr));
  const CallResult r = Request(self_, "status", task->getTaskId());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":401}}\n");
  EXPECT_EQ(tarntest::ReadLines(log_), std::vector<std::string>{"TARN.Ondel.Property (681) Failed to get json data"});
  EXPECT_TRUE(task->exists());

  // With "data" but no progress yet, "applyPath" is reported as null.
  Json::Value data;
  data["taskid"] = task->getTaskId();
  data["pid"] = 1;
  task->setProperty("data", data);
  const CallResult early = Request(self_, "status", task->getTaskId());
  EXPECT_EQ(early.reply["data"]["finished"], false);
  EXPECT_TRUE(early.reply["data"].isMember("applyPath"));
  EXPECT_TRUE(early.reply["data"]["applyPath"].isNull());
}

// "stop" with a process id it cannot signal: error 401 with the data as
// detail, the record removed either way.
TEST_F(TaskLife, StopThatCannotSignalAnswers401AndRemovesTheRecord) {
  ASSERT_EQ(TarnTaskStorePrepare(self_.c_str()), 0);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(tarntest::WaitForExit(gone, std::chrono::seconds(5)), 0);
  struct {
    Json::Value pid;
    const char* logged;
  } cases[] = {
      {Json::Value(0), "TARN.Ondel.Property (727) invalid process id"},
      {Json::Value(-3), "TARN.Ondel.Property (727) invalid process id"},
      {Json::Value(static_cast<int>(gone)), nullptr},  // ended already: nothing to say
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid.asInt());
    tarntest::WriteFile(log_, "", 0666);
    std::unique_ptr<VRK::Task> task(new VRK::Task(self_.c_str(), nullptr));
    Json::Value data;
    data["taskid"] = task->getTaskId();
    data["pid"] = c.pid;
    task->setProperty("data", data);
    const CallResult r = Request(self_, "stop", task->getTaskId());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.reply["error"]["code"], 401);
    EXPECT_EQ(r.reply["error"]["detail"], data);
    const std::vector<std::string> lines = tarntest::ReadLines(log_);
    if (c.logged != nullptr) {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(lines.empty()) << tarntest::ReadFile(log_);
    }
    EXPECT_FALSE(task->exists());
  }
}

// As root with two users: bob's "status" and "stop" with alice's id find
// nothing and leave her task running; a stop that the system refuses to
// deliver is logged with its reason.
TEST_F(TaskLife, AnotherUsersIdFindsNothingAndLeavesTheTaskAlone) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  const Worker w = Start(alice.name);
  ASSERT_GT(w.pid, 0);
  ASSERT_EQ(WaitUntilRunning(alice.name, w).reply["data"]["finished"], false);

  for (const char* method : {"status", "stop"}) {
    EXPECT_EQ(Request(bob.name, method, w.id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n") << method;
  }
  const CallResult still = Request(alice.name, "status", w.id);
  EXPECT_EQ(still.reply["data"]["finished"], false) << still.out;
  EXPECT_EQ(still.reply["data"]["data"], FirstForm(w));
  EXPECT_EQ(tarntest::WaitForExit(w.pid, std::chrono::milliseconds(100)), -2) << "not signalled";
  EXPECT_EQ(tarntest::ReadFile(log_), "");

  // Alice's task whose "pid" names a process of root's.
  const Json::Value made = tarntest::InUserProcess(alice.name, [&] {
    VRK::Task task(alice.name.c_str(), nullptr);
    Json::Value data;
    data["taskid"] = task.getTaskId();
    data["pid"] = static_cast<int>(getppid());
    task.setProperty("data", data);
    TarnTaskChildRecord(&task, getppid());
    return data;
  });
  const CallResult refused = Request(alice.name, "stop", made["taskid"].asString());
  EXPECT_EQ(refused.reply["error"]["code"], 401);
  EXPECT_EQ(refused.reply["error"]["detail"], made);
  EXPECT_EQ(tarntest::ReadLines(log_),
            std::vector<std::string>{
                "TARN.Ondel.Property (734) Failed to kill delete process, reason=Operation not permitted(1)"});
  EXPECT_EQ(Request(alice.name, "status", made["taskid"].asString()).out,
            "{\"success\":true,\"data\":{\"finished\":true}}\n")
      << "removed although the signal did not go out";
}

// A child killed before it stored its result is reported once as failed,
// with code 460 and the progress it had made; then the record is gone.
TEST_F(TaskLife, AChildKilledWithoutAResultIsReportedFailedOnce) {
  const Worker w = Start(self_);
  ASSERT_GT(w.pid, 0);
  const CallResult running = WaitUntilRunning(self_, w);
  ASSERT_EQ(running.reply["data"]["finished"], false) << running.out;
  ASSERT_EQ(kill(w.pid, SIGKILL), 0);
  ASSERT_EQ(tarntest::WaitForExit(w.pid, std::chrono::seconds(10)), -1);

  const CallResult lost = Request(self_, "status", w.id);
  EXPECT_EQ(lost.exitCode, 0) << lost.out;
  EXPECT_EQ(lost.reply["data"]["finished"], true) << lost.out;
  Json::Value expected = FirstForm(w);
  expected["result"] = "fail";
  expected["errno"]["code"] = 460;
  EXPECT_EQ(lost.reply["data"]["data"], expected) << lost.out;
  EXPECT_TRUE(std::regex_match(lost.reply["data"]["applyPath"].asString(), std::regex("/share/walk/[0-9]+")))
      << lost.out;
  EXPECT_EQ(tarntest::ReadLines(log_),
            std::vector<std::string>{"TARN.Ondel.Property (690) The task's process ended without a result"});
  EXPECT_EQ(Request(self_, "status", w.id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
}

// A record whose pid now names another process (the start time differs):
// "status" reports the task's child ended, and "stop" leaves that process
// alone.
TEST_F(TaskLife, APidReusedByAnotherProcessIsNotTheChild) {
  ASSERT_EQ(TarnTaskStorePrepare(self_.c_str()), 0);
  const pid_t unrelated = fork();
  if (unrelated == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(unrelated, 0);
  const auto recordWithWrongStart = [&](VRK::Task* task) {
    Json::Value data;
    data["taskid"] = task->getTaskId();
    data["pid"] = static_cast<int>(unrelated);
    task->setProperty("data", data);
    EXPECT_NE(TarnTaskChildRecord(task, unrelated), 0);
    Json::Value child = task->getProperty("child");
    child["start"] = child["start"].asUInt64() + 1;  // what an earlier process with that pid had
    task->setProperty("child", child);
    return data;
  };

  std::unique_ptr<VRK::Task> polled(new VRK::Task(self_.c_str(), nullptr));
  Json::Value expected = recordWithWrongStart(polled.get());
  const CallResult status = Request(self_, "status", polled->getTaskId());
  EXPECT_EQ(status.reply["data"]["finished"], true) << status.out;
  expected["result"] = "fail";
  expected["errno"]["code"] = 460;
  EXPECT_EQ(status.reply["data"]["data"], expected) << status.out;

  std::unique_ptr<VRK::Task> stopped(new VRK::Task(self_.c_str(), nullptr));
  const Json::Value data = recordWithWrongStart(stopped.get());
  const CallResult stop = Request(self_, "stop", stopped->getTaskId());
  EXPECT_EQ(stop.reply["error"]["code"], 401) << stop.out;
  EXPECT_EQ(stop.reply["error"]["detail"], data);
  EXPECT_FALSE(stopped->exists());
  EXPECT_EQ(tarntest::WaitForExit(unrelated, std::chrono::milliseconds(200)), -2) << "never signalled";
  kill(unrelated, SIGKILL);
  tarntest::WaitForExit(unrelated, std::chrono::seconds(5));
}

// A running child whose record is lost the ways it happens is found again
// within a progress interval (about a second): its progress puts the record
// back, "status" sees it running and "stop" stops it.
TEST_F(TaskLife, ARunningChildWhoseRecordIsLostIsRecordedAgainAndCanBeStopped) {
  const std::string folder = TarnTaskStoreFolder(geteuid());
  const std::string db = folder + "/tasks.db";
  struct {
    const char* fault;
    std::function<void()> make;
  } cases[] = {
      {"the log deleted", [&] { ASSERT_EQ(unlink((db + "-wal").c_str()), 0); }},
      {"the store replaced after damage",
       [&] {
         for (const char* suffix : {"", "-wal"}) tarntest::WriteFile(db + suffix, std::string(8192, 'x'), 0600);
       }},
      {"the folder removed",
       [&] {
         ASSERT_EQ(tarntest::Run({"/bin/rm", "-rf", folder}).exitCode, 0);
       }},
  };
  setenv("TARN_LOG_FILE", log_.c_str(), 1);  // the children's lines too
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const Worker w = Start(self_);
    ASSERT_GT(w.pid, 0);
    ASSERT_EQ(WaitUntilRunning(self_, w).reply["data"]["finished"], false);
    tarntest::WriteFile(log_, "", 0666);
    c.make();
    CallResult seen;
    for (int i = 0; i < 150; ++i) {
      seen = Request(self_, "status", w.id);
      if (seen.reply["data"]["finished"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen.reply["data"]["finished"], false) << seen.out;
    EXPECT_EQ(seen.reply["data"]["data"], FirstForm(w)) << seen.out;
    const std::vector<std::string> lines = tarntest::ReadLines(log_);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "task store: task " + w.id + " was missing from " + db + "; recorded again"),
              lines.end())
        << tarntest::ReadFile(log_);

    const CallResult stopped = Request(self_, "stop", w.id);
    EXPECT_EQ(stopped.reply["data"]["result"], "cancel") << stopped.out;
    EXPECT_EQ(tarntest::WaitForExit(w.pid, std::chrono::seconds(10)), kStopped);
    EXPECT_EQ(Request(self_, "status", w.id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n")
        << "a stopped child does not record its removed task again";
  }
  unsetenv("TARN_LOG_FILE");
}

// "stop" whose removal of the record fails (the folder made unwritable, as
// a recursive chmod does):
// error 470 says the signal went out and the record stays; a later "status"
// reports how the child ended.
TEST_F(TaskLife, AStopThatCannotRemoveTheRecordSaysSo) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  const Worker w = Start(alice.name);
  ASSERT_GT(w.pid, 0);
  ASSERT_EQ(WaitUntilRunning(alice.name, w).reply["data"]["finished"], false);
  const std::string folder = TarnTaskStoreFolder(alice.uid);
  ASSERT_EQ(tarntest::Run({"/bin/chmod", "-R", "u-w", folder}).exitCode, 0);
  const CallResult stopped = Request(alice.name, "stop", w.id);
  ASSERT_EQ(tarntest::Run({"/bin/chmod", "-R", "u+w", folder}).exitCode, 0);
  EXPECT_EQ(stopped.exitCode, 1) << stopped.out;
  EXPECT_EQ(stopped.reply["error"]["code"], 470) << stopped.out;
  Json::Value cancelled = FirstForm(w);
  cancelled["result"] = "cancel";
  cancelled["finished"] = true;
  Json::Value detail;
  detail["reason"] = "task store";
  detail["signalled"] = true;
  detail["data"] = cancelled;
  EXPECT_EQ(stopped.reply["error"]["detail"], detail) << stopped.out;
  EXPECT_EQ(tarntest::WaitForExit(w.pid, std::chrono::seconds(10)), kStopped);

  const CallResult after = Request(alice.name, "status", w.id);
  EXPECT_EQ(after.reply["data"]["finished"], true) << after.out;
  EXPECT_EQ(after.reply["data"]["data"]["result"], "fail") << after.out;
}

}  // namespace
