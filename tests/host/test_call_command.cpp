// `tarn-webapi call` from the outside: the modification-time query end to
// end, the host's own errors, and who may call as whom.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/users.h"
#include "test_support.h"

namespace {

using tarntest::Call;
using tarntest::CallResult;

// Runs the tarn-webapi program as a separate process and checks its output, exit code and parsed
// reply. The fixture writes a configuration into a temporary folder, and its Mtime helper queries
// one path as the test's own user unless another is named. Exit codes sort the outcomes: 0 for
// success, 1 for an error reply on standard output, and 2 for a command that cannot be used, with
// a message on standard error only.
const char kMtime[] = "TARN.Ondel.Property.Mtime";

// Takes the expected value from the system's stat program, so it does not depend on the code under
// test. -L follows links, as the query must, and %Y prints whole seconds; the newline is cut off.
std::string StatSeconds(const std::string& path) {
  const tarntest::RunResult r = tarntest::Run({"/usr/bin/stat", "-L", "-c", "%Y", path});
  return r.out.substr(0, r.out.find('\n'));
}

class CallMtime : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tarntest::WriteTestConfig(dir_);
    self_ = TarnProcessUserName();  // not $USER: CI may not set it
    if (self_.empty()) GTEST_SKIP() << "no user name";
  }
  CallResult Mtime(const std::string& file, const tarntest::RunOptions& options = tarntest::RunOptions(),
                   const std::string& user = "") {
    // An empty user stands for the test's own, so this helper cannot send an empty user name.
    return Call(config_, user.empty() ? self_ : user, {kMtime, "1", "get", "file=" + file}, options);
  }
  tarntest::TempDir dir_;
  std::string config_;
  std::string self_;
};

TEST_F(CallMtime, ReportsTheSecondsThatStatReportsAsAString) {
  const std::string file = dir_ / "f";
  tarntest::WriteFile(file, "x");
  symlink(file.c_str(), (dir_ / "link").c_str());
  // One nanosecond short of the next second: rounding would give 1234567891, dropping the fraction
  // gives 1234567890.
  struct timespec times[2] = {{1234567890, 999999999}, {1234567890, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  for (const std::string& path : {file, dir_ / "link", dir_.path()}) {
    SCOPED_TRACE(path);
    const CallResult r = Mtime(path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The exact text also fixes the member order, the quotes around the number and the closing
    // newline.
    EXPECT_EQ(r.out, "{\"success\":true,\"data\":{\"mtime\":\"" + StatSeconds(path) + "\"}}\n");
  }
  EXPECT_EQ(Mtime(file).reply["data"]["mtime"].asString(), "1234567890") << "sub-second part dropped";
}

TEST_F(CallMtime, TimeBeforeTheEpochKeepsItsMinusSign) {
  const std::string file = dir_ / "old";
  tarntest::WriteFile(file, "x");
  // 3653 days before 1970, the start of 1960 in UTC; an unsigned conversion would lose the sign.
  struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(Mtime(file).reply["data"]["mtime"].asString(), "-315619200");
}

TEST_F(CallMtime, UnreachablePathsGiveError401) {
  // The link itself exists but its target does not, so the query has to follow it to fail.
  symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str());
  for (const std::string& path : {dir_ / "missing", std::string(), dir_ / "dangling"}) {
    SCOPED_TRACE(path);
    const CallResult r = Mtime(path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":401}}\n");
  }
}

TEST_F(CallMtime, FolderTheUserMayNotSearchGivesError401) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  const std::string locked = dir_ / "locked";
  mkdir(locked.c_str(), 0700);
  tarntest::WriteFile(locked + "/f", "x");
  const CallResult r = Mtime(locked + "/f", tarntest::RunOptions(), alice.name);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.reply["error"]["code"].asInt(), 401);
  // The same file succeeds for the test's own user, so the 401 above comes from the folder's 0700
  // mode.
  EXPECT_EQ(Mtime(locked + "/f").exitCode, 0) << "root itself can";
}

TEST_F(CallMtime, JsonBodyAndFormFieldAgree) {
  const std::string file = dir_ / "f";
  tarntest::WriteFile(file, "x");
  const CallResult json = Call(config_, self_, {"--json", "{\"file\":\"" + file + "\"}", kMtime, "1", "get"});
  EXPECT_EQ(json.out, Mtime(file).out);
  const CallResult wrongType = Call(config_, self_, {"--json", "{\"file\":1}", kMtime, "1", "get"});
  EXPECT_EQ(wrongType.out,
            "{\"success\":false,\"error\":{\"code\":120,\"detail\":{\"name\":\"file\",\"reason\":\"type\"}}}\n");
}

TEST_F(CallMtime, UnknownApiVersionOrMethodIsAHostError) {
  // The codes tell how far the lookup got: unknown API, known API with another version, then a
  // method that differs only in case.
  struct {
    std::vector<std::string> request;
    int code;
  } cases[] = {
      {{"TARN.No.Such", "1", "get"}, 9001},
      {{kMtime, "2", "get"}, 9002},
      {{kMtime, "1", "Get"}, 9003},
  };
  for (const auto& c : cases) {
    const CallResult r = Call(config_, self_, c.request);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.reply["success"], false);
    EXPECT_EQ(r.reply["error"]["code"].asInt(), c.code) << r.out;
    EXPECT_TRUE(r.reply["error"]["detail"]["reason"].isString());
  }
}

TEST_F(CallMtime, UsageErrorsExitWith2) {
  // One fault per line: no user, a version that is not a number, no method, an argument without
  // "=", a JSON body that is not an object, an unknown option, a missing configuration and an
  // unknown command.
  const std::vector<std::vector<std::string>> cases = {
      {TARN_WEBAPI_BIN, "call", "--config", config_, kMtime, "1", "get"},
      {TARN_WEBAPI_BIN, "call", "--config", config_, "--user", self_, kMtime, "one", "get"},
      {TARN_WEBAPI_BIN, "call", "--config", config_, "--user", self_, kMtime, "1"},
      {TARN_WEBAPI_BIN, "call", "--config", config_, "--user", self_, kMtime, "1", "get", "novalue"},
      {TARN_WEBAPI_BIN, "call", "--config", config_, "--user", self_, "--json", "[1]", kMtime, "1", "get"},
      {TARN_WEBAPI_BIN, "call", "--config", config_, "--user", self_, "--bogus", "x", kMtime, "1", "get"},
      {TARN_WEBAPI_BIN, "call", "--config", dir_ / "none.conf", "--user", self_, kMtime, "1", "get"},
      {TARN_WEBAPI_BIN, "frobnicate"},
  };
  for (const auto& argv : cases) {
    const tarntest::RunResult r = tarntest::Run(argv);
    EXPECT_EQ(r.exitCode, 2) << argv.back() << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
  }
}

// A normal user may call only as themself; root may call as anyone.
TEST_F(CallMtime, OnlyRootMayCallAsAnotherUser) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  tarntest::RunOptions asAlice;
  asAlice.as = &alice;
  // Tries the program as alice first; without access to it the calls below would fail for a reason
  // unrelated to the rule.
  if (tarntest::Run({"/usr/bin/test", "-x", TARN_WEBAPI_BIN}, asAlice).exitCode != 0) {
    GTEST_SKIP() << "the build tree is not reachable by other users";
  }
  // The program now runs as alice and has to read the configuration itself.
  chmod(config_.c_str(), 0644);
  const std::string file = dir_ / "f";
  tarntest::WriteFile(file, "x");

  const CallResult own = Mtime(file, asAlice, alice.name);
  EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
  EXPECT_EQ(own.reply["data"]["mtime"].asString(), StatSeconds(file));

  const CallResult other = Mtime(file, asAlice, tarntest::kBob);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.reply["error"]["code"].asInt(), 9005);
}

}  // namespace
