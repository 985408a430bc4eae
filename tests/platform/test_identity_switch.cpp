// The identity a handler's process ends up with, read by the probe module
// from /proc/self/status through the real request path.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tarn/dornlib.h"
#include "test_support.h"

namespace {

// Asks a probe handler for the process status it runs under and compares ids, groups and
// capability sets with the account it should have become. The probing tests write a configuration
// that names the test module folder, send one request through tarntest::Call and read the reply's
// data. Id and group fields are cut into words first, so the separators in the status text do not
// matter. The refusal test looks at exit code, output, a marker file and the log instead, and the
// last test calls the switch directly in a child process.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string ProbeConfig(const tarntest::TempDir& dir) {
  return tarntest::WriteTestConfig(dir, std::string("module_dir = ") + TARN_TEST_MODULE_DIR + "\n");
}

// A failed call is recorded but does not stop the test: a missing data member is a null value,
// whose fields read as empty strings, so the caller's comparisons fail as well.
Json::Value ProbeAs(const std::string& config, const std::string& user) {
  const tarntest::CallResult r = tarntest::Call(config, user, {"TARN.Test.Probe", "1", "identity"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r.reply["data"];
}

// Linux lists the real, effective, saved and filesystem id, so id 1000 must give "1000 1000 1000
// 1000". A saved id left at 0 would let the process switch back.
std::string Ids(uid_t id) {
  const std::string n = std::to_string(id);
  return n + " " + n + " " + n + " " + n;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(IdentitySwitch, NonAdministratorGetsOnlyOwnIdsAndGroupsAndNoCapabilities) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  tarntest::TempDir dir;
  const Json::Value status = ProbeAs(ProbeConfig(dir), alice.name);
  EXPECT_EQ(Joined(Words(status["Uid"].asString())), Ids(alice.uid));
  EXPECT_EQ(Joined(Words(status["Gid"].asString())), Ids(alice.gid));

  // Both lists are sorted as text, which makes their order irrelevant; comparing whole vectors
  // also catches a group too many.
  std::vector<std::string> groups = Words(status["Groups"].asString());
  std::sort(groups.begin(), groups.end());
  std::vector<std::string> expected = {std::to_string(alice.gid),
                                       std::to_string(getgrnam(tarntest::kStaffGroup)->gr_gid)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);

  // The bounding and ambient sets count too, because they decide what a program started by the
  // handler could gain or keep.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status[set].asString(), "0000000000000000") << set;
  }
  EXPECT_EQ(status["NoNewPrivs"].asString(), "1");
}

TEST(IdentitySwitch, AdministratorKeepsOnlyChownFownerFsetidAndDacReadSearch) {
  TARN_REQUIRE_USER(admin, tarntest::kAdmin);
  tarntest::TempDir dir;
  const Json::Value status = ProbeAs(ProbeConfig(dir), admin.name);
  EXPECT_EQ(Joined(Words(status["Uid"].asString())), Ids(admin.uid));
  // CAP_CHOWN (0), CAP_DAC_READ_SEARCH (2), CAP_FOWNER (3), CAP_FSETID (4).
  for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) EXPECT_EQ(status[set].asString(), "000000000000001d") << set;
  // With these two empty, an ordinary program started by the handler under this uid does not
  // receive the four capabilities.
  for (const char* set : {"CapInh", "CapAmb"}) EXPECT_EQ(status[set].asString(), "0000000000000000") << set;
  EXPECT_EQ(status["NoNewPrivs"].asString(), "1");
}

TEST(IdentitySwitch, RootGivesUpItsCapabilitiesToo) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir dir;
  const Json::Value status = ProbeAs(ProbeConfig(dir), "root");
  EXPECT_EQ(Joined(Words(status["Uid"].asString())), Ids(0));
  // The uid stays 0 here, so only the capability sets can show that root's power is gone.
  EXPECT_EQ(status["CapEff"].asString(), "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"].asString(), "1");
}

TEST(IdentitySwitch, InSingleUserModeTheStartingRootIsTheAdministrator) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir dir;
  const std::string config =
      tarntest::WriteTestConfig(dir, std::string("module_dir = ") + TARN_TEST_MODULE_DIR + "\nmode = single-user\n");
  const Json::Value status = ProbeAs(config, "root");
  // 1 + 4 + 8 + 16 = 29, hex 1d: the administrator's four bits, where the same user without the
  // mode line gets none.
  EXPECT_EQ(status["CapEff"].asString(), "000000000000001d");
}

TEST(IdentitySwitch, RefusedSwitchThroughTheRequestPathLogsOnceAndProcessDoesNotRun) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir dir;
  // Any account may create files here, so a missing marker cannot be put down to folder
  // permissions.
  chmod(dir.path().c_str(), 0777);
  const std::string log = dir / "log";
  const std::string marker = dir / "ran";
  tarntest::RunOptions options;
  options.environment = {"TARN_LOG_FILE=" + log, "TARN_PROBE_MARKER=" + marker};
  const tarntest::CallResult r =
      tarntest::Call(ProbeConfig(dir), "tarn-no-such-account", {"TARN.Test.Probe", "1", "identity"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":407}}\n");
  EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "Process() ran";
  EXPECT_EQ(tarntest::ReadLines(log).size(), 1u);
}

// The switch is one-way: the same identity again succeeds, another fails.
TEST(IdentitySwitch, SecondSwitchSucceedsOnlyForTheSameUser) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  // The switch cannot be undone, so it happens in a child; in the test process it would leave
  // later tests running as alice. Each step returns its own code to show which one failed.
  const int status = tarntest::InChild([&] {
    if (DornLibUGIDSet(nullptr, alice.name.c_str()) != 0) return 2;
    if (DornLibUGIDSet("s", alice.name.c_str()) != 0) return 3;
    if (DornLibUGIDSet(nullptr, bob.name.c_str()) >= 0) return 4;
    if (DornLibGetErr() != 407) return 5;
    if (DornLibUGIDSet(nullptr, "root") >= 0) return 6;
    return getuid() == alice.uid ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
