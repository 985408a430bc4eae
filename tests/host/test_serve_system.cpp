// System mode over loopback (needs root): password logins through PAM, the
// delay after failures, and that each session acts as its own user only.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "tarn/store_files.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

// Shared fixture accounts get this password; setting it again is harmless.
const char kPassword[] = "tarn-T-pass-1";

// A reply without an "error" object gives 0, because jsoncpp reads missing members as null and
// null as 0. The tests therefore compare with a specific code.
int ErrorCode(const HttpResponse& r) { return r.json["error"]["code"].asInt(); }

class ServeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kAlice, &alice_) ||
        !tarntest::FindUser(tarntest::kBob, &bob_)) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    const std::string input =
        std::string(tarntest::kAlice) + ":" + kPassword + "\n" + tarntest::kBob + ":" + kPassword + "\n";
    tarntest::WriteFile(dir_ / "passwords", input, 0600);
    ASSERT_EQ(tarntest::Run({"/bin/sh", "-c", "/usr/sbin/chpasswd < " + dir_ / "passwords"}).exitCode, 0);
    // A service of the test's own, so the test needs nothing installed.
    mkdir((dir_ / "pam.d").c_str(), 0755);
    tarntest::WriteFile(dir_ / "pam.d/tarn-test", "auth required pam_unix.so\naccount required pam_unix.so\n");
    // The tests rely on the last two settings: a delay of 0.2 seconds gives waits of 200 and then
    // 400 ms, and three kept failures are fewer than the five names tried below.
    const std::string config =
        tarntest::WriteTestConfig(dir_, "mode = system\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR
                                        "\npam_service = tarn-test\npam_config_dir = " +
                                            dir_.path() + "/pam.d\nlogin_delay = 0.2\nlogin_failures_kept = 3\n");
    // The log goes to a file of the test's own, which the tests read back to check the failure
    // counts and that passwords stay out of it.
    ASSERT_TRUE(host_.Start(config, {"TARN_LOG_FILE=" + log_})) << host_.Output();
    EXPECT_TRUE(host_.loginPath().empty()) << "no login address in system mode";
  }

  tarntest::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string log_ = dir_ / "log";
  tarntest::TestUser alice_;
  tarntest::TestUser bob_;
  tarntest::ServeHost host_;
};

TEST_F(ServeSystem, PasswordLoginThroughPamWithAGrowingDelayAfterFailures) {
  WebClient client(host_.port());
  HttpResponse first = client.Login(alice_.name, "wrong-guess-1");
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(ErrorCode(first), 9017);
  EXPECT_TRUE(client.cookie.empty());
  const HttpResponse second = client.Login(alice_.name, "wrong-guess-2");
  EXPECT_EQ(ErrorCode(second), 9017);
  // Only lower bounds are checked, since a busy machine can lengthen a reply but not shorten the
  // delay: 0.2 s for the first failure, twice that for the second.
  EXPECT_GE(first.elapsedMs, 200);
  EXPECT_GE(second.elapsedMs, 400) << "the delay doubles for the same account and address";
  EXPECT_EQ(ErrorCode(client.Login("tarn_t_nobody_here", "x")), 9017) << "an unknown account looks the same";

  const std::string log = tarntest::ReadFile(log_);
  EXPECT_NE(log.find("failed login for tarn_t_alice from 127.0.0.1 (2 in a row)"), std::string::npos) << log;
  // Both wrong passwords begin with this text, so one search covers the two attempts.
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos) << "no password in the log";

  const HttpResponse ok = client.Login(alice_.name, kPassword);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["data"]["account"], alice_.name);
  EXPECT_FALSE(client.cookie.empty());
  EXPECT_EQ(tarntest::ReadFile(log_).find(kPassword), std::string::npos);
  EXPECT_EQ(client.Entry("TARN.Test.Probe", "identity").status, 200);
  EXPECT_EQ(client.Logout().status, 200);
  // The same call got 200 just before the logout, so the error comes from the ended session and
  // not from the request.
  EXPECT_EQ(ErrorCode(client.Entry("TARN.Test.Probe", "identity")), 9010);
  // The one-time address of single-user mode does not exist here.
  EXPECT_EQ(tarntest::HttpExchange(host_.port(), "GET /login?token=00 HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
  // PAM ran in the request processes only; the forking parent never maps it.
  const std::string files = host_.MappedFiles();
  // Shows that the list of mapped files was really read; an empty one would let the libpam check
  // pass without proving anything.
  ASSERT_NE(files.find("libc.so"), std::string::npos) << files;
  EXPECT_EQ(files.find("libpam"), std::string::npos) << files;
}

TEST_F(ServeSystem, FailedLoginRecordsAreForgottenInTimeAndCappedOldestFirst) {
  const std::string failures = dir_ / "state/sessions/failures";
  // A failure from twenty minutes ago, past the quarter of an hour it counts.
  const std::string stale = failures + "/" + std::string(64, 'a');
  tarntest::WriteFile(stale, "4", 0600);
  const timeval past[2] = {{time(nullptr) - 20 * 60, 0}, {time(nullptr) - 20 * 60, 0}};
  // Done after the write, which stamps the file with the present time. The record is now 1200
  // seconds old, against the 900 for which a failure counts.
  ASSERT_EQ(utimes(stale.c_str(), past), 0);

  WebClient client(host_.port());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ErrorCode(client.Login("tarn_t_made_up_" + std::to_string(i), "x")), 9017);
  }
  // Names 0 to 4 each leave a record, and the cap of three drops the oldest, so 2, 3 and 4 remain.
  EXPECT_EQ(TarnStoreList(failures).size(), 3u) << "five new names, three kept";
  EXPECT_NE(access(stale.c_str(), F_OK), 0) << "the forgotten failure is gone";
  // The newest stay: the last name counts on, the first starts over.
  EXPECT_EQ(ErrorCode(client.Login("tarn_t_made_up_4", "x")), 9017);
  // This name's record was dropped, so its count begins again at 1, and the new record pushes out
  // another old one, which keeps the total at three.
  EXPECT_EQ(ErrorCode(client.Login("tarn_t_made_up_0", "x")), 9017);
  const std::string log = tarntest::ReadFile(log_);
  EXPECT_NE(log.find("failed login for tarn_t_made_up_4 from 127.0.0.1 (2 in a row)"), std::string::npos) << log;
  EXPECT_NE(log.find("failed login for tarn_t_made_up_0 from 127.0.0.1 (1 in a row)"), std::string::npos) << log;
  // The first round already logged "(1 in a row)" for this name, so that line alone would not
  // prove a fresh start; the absence of a count of 2 does.
  EXPECT_EQ(log.find("failed login for tarn_t_made_up_0 from 127.0.0.1 (2 in a row)"), std::string::npos) << log;
  EXPECT_EQ(TarnStoreList(failures).size(), 3u);
}

TEST_F(ServeSystem, EachSessionActsAsItsOwnUserOnlyInAProcessThatEndsWithTheReply) {
  // Both sessions are open at the same time, so a mix-up between them would show in the identities
  // below.
  WebClient a(host_.port());
  WebClient b(host_.port());
  ASSERT_EQ(a.Login(alice_.name, kPassword).status, 200);
  ASSERT_EQ(b.Login(bob_.name, kPassword).status, 200);

  for (WebClient* client : {&a, &b}) {
    const tarntest::TestUser& user = client == &a ? alice_ : bob_;
    SCOPED_TRACE(user.name);
    Json::Value params;
    params["user"] = client == &a ? bob_.name : alice_.name;  // asking to be the other changes nothing
    const HttpResponse r = client->Entry("TARN.Test.Probe", "identity", params);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string uid = std::to_string(user.uid);
    const std::string gid = std::to_string(user.gid);
    // The kernel lists the real, effective, saved and filesystem ids in this order. All four must
    // be the user's own: a saved id of 0 would let the process become root again.
    EXPECT_EQ(r.json["data"]["Uid"].asString(), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(r.json["data"]["Gid"].asString(), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(r.json["data"]["CapEff"].asString(), "0000000000000000");
    const std::string pid = r.json["data"]["Pid"].asString();
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    // Waits at most about two seconds. A process that has ended but was not yet reaped still has
    // its /proc entry, so this also checks that its parent collects it.
    for (int i = 0; i < 100 && !gone; ++i) {
      struct stat st {};
      gone = stat(("/proc/" + pid).c_str(), &st) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the request's process " << pid << " is gone after its reply";
  }

  // A's cookie with B's token is neither A nor B.
  WebClient mixed(host_.port());
  // Each half belongs to a live session, so the refusal can only come from the two not matching
  // each other.
  mixed.cookie = a.cookie;
  mixed.token = b.token;
  const HttpResponse r = mixed.Entry("TARN.Test.Probe", "identity");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorCode(r), 9011);
}

}  // namespace
