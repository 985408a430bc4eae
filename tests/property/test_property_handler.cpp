// The property handler in this process: dispatch by method name, who owns
// the current task, the progress call and the termination-signal handler.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "ondel/property_handler.h"
#include "tarn/task.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using Ondel::OndelPropertyHandler;
using tarntest::TaskStoreEnvironment;

// Runs the property handler inside the test process, with a subclass that opens up its setter for
// the current task. Serve carries one request through Process and OutputResponse and notes the
// current task before the handler is destroyed. The tests share a task store, set up by this
// environment, which googletest owns and which must be registered before the tests run, hence the
// static initializer. Log output goes to a file that each fixture test starts afresh. The stop
// flag belongs to the process, so its cases run in children.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

class Harness : public OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;
  // Passes ownership along: the handler frees the task when it is destroyed, so the caller must
  // not.
  void Adopt(VRK::Task* task) { SetCurrentTask(task); }
};

class PropertyHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = tarntest::SelfUser();
    ASSERT_EQ(TarnTaskStorePrepare(user_.c_str()), 0);
    log_ = TaskStoreEnvironment::Dir() / "handler.log";
    // An earlier test's lines would upset the checks for an empty log and for an exact line count.
    unlink(log_.c_str());
    setenv("TARN_LOG_FILE", log_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TARN_LOG_FILE"); }

  // Runs Process() for method with params and returns the reply it would
  // give; the handler is destroyed before this returns.
  TARN::APIResponse Serve(const std::string& method, const Json::Value& params, VRK::Task** currentDuring = nullptr) {
    TARN::APIIdentity who;
    who.loginUser = user_;
    TARN::APIRequest request("TARN.Ondel.Property", 1, method, params, {}, who);
    TARN::APIResponse response;
    {
      Harness handler(&request, &response);
      handler.Process();
      // Read while the handler lives. Once Serve has returned, a non-null pointer refers to a
      // freed task, so callers may only compare it with null.
      if (currentDuring != nullptr) *currentDuring = handler.CurrentTask();
      handler.OutputResponse();
    }
    return response;
  }
  Json::Value TaskId(const std::string& id) {
    Json::Value params;
    params["taskid"] = id;
    return params;
  }
  std::string user_;
  std::string log_;
};

TEST_F(PropertyHandler, OnlyTheExactMethodNamesRunAnOperation) {
  for (const char* method : {"Set", "STATUS", "stop ", "", "cancel"}) {
    SCOPED_TRACE(method);
    // A non-null marker that is never dereferenced; finding null afterwards proves that Serve
    // stored the value.
    VRK::Task* during = reinterpret_cast<VRK::Task*>(1);
    // The id has the usual 32 characters, so the method name is what gets refused.
    const TARN::APIResponse r = Serve(method, TaskId("0123456789abcdef0123456789abcdef"), &during);
    EXPECT_EQ(r.GetError(), 400);
    EXPECT_TRUE(r.GetValue().isNull());
    EXPECT_EQ(during, nullptr) << "no operation ran";
  }
  EXPECT_TRUE(tarntest::ReadFile(log_).empty());
}

// Process is not called here, so the destructor has to cope with a handler that never had a task.
TEST_F(PropertyHandler, BuildingAndDestroyingAHandlerLeavesTheCurrentTaskNull) {
  {
    TARN::APIRequest request("TARN.Ondel.Property", 1, "status", Json::Value(Json::objectValue), {}, {});
    TARN::APIResponse response;
    Harness handler(&request, &response);
    EXPECT_EQ(handler.CurrentTask(), nullptr);
  }
}

TEST_F(PropertyHandler, StatusAndStopKeepTheirTaskObjectUntilTheHandlerGoes) {
  VRK::Task* during = reinterpret_cast<VRK::Task*>(1);
  EXPECT_EQ(Serve("status", TaskId("0123456789abcdef0123456789abcdef"), &during).GetValue()["finished"], true);
  EXPECT_EQ(during, nullptr) << "no task, no task object";

  // The test's own object keeps the record's id at hand; the handler opens a separate object for
  // the same task.
  std::unique_ptr<VRK::Task> task(new VRK::Task(user_.c_str(), nullptr));
  Json::Value data;
  data["taskid"] = task->getTaskId();
  data["pid"] = 0;
  task->setProperty("data", data);
  // "stop" comes last because it takes the record away, and "status" would then find no task.
  for (const char* method : {"status", "stop"}) {
    during = nullptr;
    Serve(method, TaskId(task->getTaskId()), &during);
    // The handler owns it and frees it as it goes (the sanitizer build's
    // leak check holds it to that).
    EXPECT_NE(during, nullptr) << method;
  }
}

TEST_F(PropertyHandler, AFailedProgressWriteIsLoggedAndTheWorkGoesOn) {
  TARN::APIIdentity who;
  who.loginUser = user_;
  TARN::APIRequest request("TARN.Ondel.Property", 1, "set", Json::Value(Json::objectValue), {}, who);
  TARN::APIResponse response;
  Harness handler(&request, &response);
  VRK::Task* task = new VRK::Task(user_.c_str(), nullptr);
  handler.Adopt(task);

  handler.WriteProgress("/share/a");
  EXPECT_EQ(task->getProperty("applyPath"), "/share/a");
  EXPECT_TRUE(tarntest::ReadFile(log_).empty());

  // Removes the stored record but not the object, so the handler still has a task whose writes now
  // fail.
  task->remove();
  handler.WriteProgress("/share/b");
  handler.WriteProgress("/share/c");
  const std::vector<std::string> lines = tarntest::ReadLines(log_);
  // One line for each failed write: the second call still tries after the first has failed, and
  // the successful write added none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "TARN.Ondel.Property (665) Failed to write applyPath.");
  EXPECT_EQ(lines[1], lines[0]);
}

// The flag is never cleared, so each case runs in a process of its own.
TEST(TerminationSignalHandler, OnlySignal15RaisesTheStopFlag) {
  // Passed to the handler as plain numbers, not raised, so even 9, which no process can catch, can
  // be tried.
  const int others[] = {0, 1, 2, 9, 14, 16, 17, 64};
  EXPECT_EQ(tarntest::InChild([&] {
              for (int number : others) OndelPropertyHandler::TerminationSignalHandler(number);
              return OndelPropertyHandler::StopRequested() ? 1 : 0;
            }),
            0);
  // The child's result tells the failures apart: 1 means the flag was up before any signal, 2 that
  // the signal did not raise it.
  EXPECT_EQ(tarntest::InChild([] {
              if (OndelPropertyHandler::StopRequested()) return 1;
              signal(SIGTERM, OndelPropertyHandler::TerminationSignalHandler);
              // A signal a single-threaded process sends itself unblocked is delivered before kill
              // returns, so the next line already sees its effect.
              kill(getpid(), SIGTERM);
              return OndelPropertyHandler::StopRequested() ? 0 : 2;
            }),
            0);
}

}  // namespace
