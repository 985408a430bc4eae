// The handler root: how the last SetResponse or SetError decides the reply,
// and what a refused identity switch does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ondel/file_webapi.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

// Drives the handler base class through a subclass whose Process runs a function supplied by the
// test, so a case can script the setter calls and then read the reply. Run is what leads to
// Process, and tests that call it do so in a child process, whose result number names the check
// that failed. The other tests only construct a handler and stay in the test process, which is why
// the umask must come back when the handler is destroyed.
class ScriptedHandler : public Ondel::FileWebAPI {
 public:
  using Step = std::function<void(ScriptedHandler&)>;
  ScriptedHandler(TARN::APIRequest* request, TARN::APIResponse* response, Step step)
      : FileWebAPI(request, response), step_(std::move(step)) {}
  void Process() override {
    ran = true;
    step_(*this);
  }
  // Set before the step runs, so a Run that stopped early differs from a step that set nothing.
  bool ran = false;

 private:
  Step step_;
};

TARN::APIRequest RequestAs(const std::string& user) {
  TARN::APIIdentity who;
  who.loginUser = user;
  return TARN::APIRequest("TARN.Test", 1, "get", Json::Value(Json::objectValue), {}, who);
}

Json::Value Data() {
  Json::Value data;
  data["k"] = "v";
  return data;
}

struct OutcomeCase {
  const char* label;
  ScriptedHandler::Step step;
  int error;
  // Compared with the whole reply value; a null value here means that no data or detail may be
  // left over from an earlier setter.
  Json::Value value;
};

TEST(FileWebAPI, TheLastSetterDecidesTheReply) {
  Json::Value one(Json::arrayValue);
  Json::Value item;
  item["code"] = 7;
  item["path"] = "/s/a";
  // SetFileError is expected to wrap its path and code in a list: [{"code":7,"path":"/s/a"}].
  one.append(item);
  const OutcomeCase cases[] = {
      {"nothing set: success with null", [](ScriptedHandler&) {}, 0, Json::Value()},
      {"response then error",
       [](ScriptedHandler& h) {
         h.SetResponse(Data());
         h.SetError(409);
       },
       409, Json::Value()},
      {"error with detail then response",
       [](ScriptedHandler& h) {
         h.SetError(401, Data());
         h.SetResponse(Data());
       },
       0, Data()},
      {"error with detail", [](ScriptedHandler& h) { h.SetError(402, Data()); }, 402, Data()},
      {"file error", [](ScriptedHandler& h) { h.SetFileError(408, "/s/a", 7); }, 408, one},
  };
  const std::string self = TarnProcessUserName();
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Run() switches identity for good, so each case gets a process.
    const int status = tarntest::InChild([&] {
      TARN::APIRequest request = RequestAs(self);
      TARN::APIResponse response;
      ScriptedHandler handler(&request, &response, c.step);
      handler.Run();
      if (!handler.ran) return 2;
      // IsSet must hold even for the case whose step sets nothing, so a reply has to be in place
      // once Run returns.
      if (!response.IsSet() || response.GetError() != c.error) return 3;
      return response.GetValue() == c.value ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "2: Process did not run; 3: wrong error number; 4: wrong value";
  }
}

TEST(FileWebAPI, ParseErrnoToErrorPassesThroughThePlatformMap) {
  // Run is not called here, so no switch to this user is attempted.
  TARN::APIRequest request = RequestAs("nobody");
  TARN::APIResponse response;
  ScriptedHandler handler(&request, &response, [](ScriptedHandler&) {});
  EXPECT_EQ(handler.ParseErrnoToError(EACCES, "/a", "chmod"), 407);
  EXPECT_EQ(handler.ParseErrnoToError(ENOTDIR, "/a", "opendir"), 408);
  EXPECT_EQ(handler.ParseErrnoToError(EROFS, "/a", "chmod"), 411);
  EXPECT_EQ(handler.ParseErrnoToError(EIO, "/a", "chmod"), 402);
}

TEST(FileWebAPI, UmaskIsRestoredWhenTheHandlerGoes) {
  const mode_t before = umask(0027);
  {
    TARN::APIRequest request = RequestAs("nobody");
    TARN::APIResponse response;
    ScriptedHandler handler(&request, &response, [](ScriptedHandler&) {});
    // umask returns the previous mask, so setting 022 again reads the value without changing it.
    EXPECT_EQ(umask(022), 022) << "handlers work under 022";
  }
  // Reads the restored mask and, in the same call, gives the test process its own mask back.
  EXPECT_EQ(umask(before), 0027);
}

// Root may not become an account that does not exist; anyone else may not
// become another account. Either way: the library's number, a null detail,
// one log line, and Process() never runs.
TEST(FileWebAPI, RefusedIdentitySwitchReportsLogsOnceAndSkipsProcess) {
  tarntest::TempDir dir;
  const std::string log = dir / "log";
  const std::string target = tarntest::IsRoot() ? "tarn-no-such-account" : "root";
  const int status = tarntest::InChild([&] {
    // Set inside the child, so the variable does not reach later tests; the parent reads the file
    // afterwards.
    setenv("TARN_LOG_FILE", log.c_str(), 1);
    TARN::APIRequest request = RequestAs(target);
    TARN::APIResponse response;
    ScriptedHandler handler(&request, &response, [](ScriptedHandler& h) { h.SetResponse(Data()); });
    handler.Run();
    if (handler.ran) return 2;
    if (response.GetError() != 407 || !response.GetValue().isNull()) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "2: Process ran; 3: wrong reply";
  const std::vector<std::string> lines = tarntest::ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix, so the text after the comma is free to vary.
  EXPECT_EQ(lines[0].rfind("dorn_webapi:54 Failed to set UGID, ", 0), 0u) << lines[0];
}

}  // namespace
