// A session belongs to the account that logged in, not to its name: over
// loopback in system mode (needs root), with an account of the test's own
// removed, made again and given a password again under its session.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "secret_hash.h"
#include "serve_harness.h"
#include "session_store.h"
#include "store_files.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

const char kAccount[] = "tarn_t_sess1";
const char kAccountPassword[] = "tarn-T-sess-1";

int ErrorCode(const HttpResponse& r) { return r.json["error"]["code"].asInt(); }

// The shell command run with U (the account), OLD (its uid), NEW (a free
// uid) and PW (its password) in the environment.
int Shell(const std::string& command, uid_t old) {
  uid_t free = old + 1000;
  while (getpwuid(free) != nullptr) ++free;
  tarntest::RunOptions options;
  options.environment = {std::string("U=") + kAccount, "OLD=" + std::to_string(old), "NEW=" + std::to_string(free),
                         std::string("PW=") + kAccountPassword};
  const tarntest::RunResult run = tarntest::RunAccountTool({"/bin/sh", "-c", command}, options);
  EXPECT_EQ(run.exitCode, 0) << command << ": " << run.err;
  return run.exitCode;
}

// As an administrator makes an account: a password with a salt of its own.
const char kMakeAccount[] = "useradd -M -d /nonexistent -s /usr/sbin/nologin ${UID_OPTION} $U";
const char kSetPassword[] = "echo \"$U:$PW\" | chpasswd";

class ServeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::IsRoot()) GTEST_SKIP() << "needs root";
    const std::string config =
        tarntest::WriteTestConfig(dir_, "mode = system\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR "\n" +
                                            tarntest::WriteOwnPamService(dir_.path()) + "login_delay = 0.2\n");
    ASSERT_TRUE(host_.Start(config, {"TARN_LOG_FILE=" + log_})) << host_.Output();
  }

  HttpResponse SessionToken(const WebClient& client) {
    return tarntest::HttpExchange(host_.port(),
                                  "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + client.cookie + "\r\n\r\n");
  }

  tarntest::TempDir dir_;
  std::string log_ = dir_ / "log";
  tarntest::ServeHost host_;
};

// Removes the test's own account however the test ends. Only the test that
// makes it does so: ctest runs this fixture's other test at the same time.
struct AccountRemovedAtEnd {
  ~AccountRemovedAtEnd() { tarntest::RunAccountTool({"/usr/sbin/userdel", kAccount}); }
};

TEST_F(ServeSessions, ASessionEndsWhenItsAccountIsRemovedOrMadeAgain) {
  const AccountRemovedAtEnd removed;
  struct Case {
    const char* what;
    std::string change;
    bool ends;
  };
  const std::string again = std::string("userdel $U && ") + kMakeAccount;
  const std::vector<Case> cases = {
      {"nothing changed", "true", false},
      {"the account removed", "userdel $U", true},
      {"made again under a new uid", "UID_OPTION=\"-u $NEW\"; " + again + " && " + kSetPassword, true},
      {"made again under its uid", "UID_OPTION=\"-u $OLD\"; " + again + " && " + kSetPassword, true},
      {"made again under its uid, no password yet", "UID_OPTION=\"-u $OLD\"; " + again, true},
      {"its password set anew", kSetPassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarntest::RunAccountTool({"/usr/sbin/userdel", kAccount});
    ASSERT_EQ(Shell(std::string(kMakeAccount) + " && " + kSetPassword, 0), 0);
    tarntest::TestUser account;
    ASSERT_TRUE(tarntest::FindUser(kAccount, &account));
    WebClient client(host_.port());
    ASSERT_EQ(client.Login(kAccount, kAccountPassword).status, 200);
    const HttpResponse before = client.Entry("TARN.Test.Probe", "identity");
    ASSERT_EQ(before.status, 200) << before.body;
    const std::string uid = std::to_string(account.uid);
    EXPECT_EQ(before.json["data"]["Uid"].asString(), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    ASSERT_EQ(SessionToken(client).status, 200);

    ASSERT_EQ(Shell(c.change, account.uid), 0);
    const HttpResponse after = client.Entry("TARN.Test.Probe", "identity");
    const HttpResponse token = SessionToken(client);
    if (!c.ends) {
      EXPECT_EQ(after.status, 200) << after.body;
      EXPECT_EQ(token.status, 200) << token.body;
      continue;
    }
    EXPECT_EQ(after.status, 401) << after.body;
    EXPECT_EQ(ErrorCode(after), 9010);
    EXPECT_EQ(after.json["error"]["detail"]["reason"], "the session's account was removed or changed; log in again");
    EXPECT_EQ(token.status, 401) << token.body;
    EXPECT_EQ(ErrorCode(client.Logout()), 9010) << "the record is gone";
  }
  EXPECT_NE(
      tarntest::ReadFile(log_).find("of tarn_t_sess1 ended: the account is gone or is not the one that logged in"),
      std::string::npos)
      << tarntest::ReadFile(log_);
}

TEST_F(ServeSessions, ARecordOfAnEarlierHostWithoutTheAccountsUidIsRefused) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  const std::string secret(64, 'c');
  Json::Value record;
  record["user"] = alice.name;
  record["handle"] = "s-0123456789abcdef";
  record["token"] = Sha256Hex(SessionTokenFor(secret));
  record["created"] = static_cast<double>(time(nullptr));
  tarntest::WriteFile(dir_ / ("state/sessions/" + Sha256Hex(secret)), Json::FastWriter().write(record), 0600);

  WebClient client(host_.port());
  client.cookie = "tarn_session=" + secret;
  client.token = SessionTokenFor(secret);
  const HttpResponse entry = client.Entry("TARN.Test.Probe", "identity");
  EXPECT_EQ(entry.status, 401) << entry.body;
  EXPECT_EQ(ErrorCode(entry), 9010);
  EXPECT_EQ(SessionToken(client).status, 401);
}

}  // namespace
