// System mode over loopback (needs root): password logins through PAM, the
// back-off after failures, and that each session acts as its own user only.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

// Shared fixture accounts get this password; setting it again is harmless.
const char* const kPassword = tarntest::kTestPassword;

// A reply without an error object, or with no JSON at all, reads as 0, because jsoncpp gives null
// for a missing member and null converts to 0. A comparison with a code such as 9017 therefore
// fails plainly on a success or on a lost connection.
int ErrorCode(const HttpResponse& r) { return r.json["error"]["code"].asInt(); }

// SetUp prepares the accounts and the PAM service but starts no host. Each test calls StartHost
// first, with the limits it needs, and nothing may use host_ or the log before that. LoginFrom
// lets a test pick the client's address, so that back-offs counted by address and by account can
// be told apart.
class ServeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts({{tarntest::kAlice, &alice_}, {tarntest::kBob, &bob_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    ASSERT_TRUE(tarntest::SetTestPassword({alice_.name, bob_.name}));
    // The returned text is a piece of configuration that StartHost puts into the host's file, so
    // it must be there before StartHost runs.
    pam_ = tarntest::WriteOwnPamService(dir_.path());
  }

  // Settings after the defaults of the tests: a short back-off, a refusal
  // due well after PAM has answered.
  void StartHost(const std::string& extra = "") {
    // The extra text goes last because tests repeat login_delay and login_failure_time in it: they
    // count on the later line replacing the 0.2 and 0.6 given here.
    const std::string config =
        tarntest::WriteTestConfig(dir_, "mode = system\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR "\n" + pam_ +
                                            "login_delay = 0.2\nlogin_failure_time = 0.6\n" + extra);
    ASSERT_TRUE(host_.Start(config, {"TARN_LOG_FILE=" + log_})) << host_.Output();
    EXPECT_TRUE(host_.loginPath().empty()) << "no login address in system mode";
  }

  // A login sent from the loopback address `from`.
  HttpResponse LoginFrom(const std::string& from, const std::string& account, const std::string& password,
                         int timeoutMs = 15000) {
    const int fd = tarntest::ConnectLoopback(host_.port(), from);
    if (fd < 0) return HttpResponse();
    const std::string raw =
        tarntest::PostRequest("/webapi/entry", tarntest::LoginBody(account, password), "application/json", {});
    // MSG_NOSIGNAL turns a connection the host has closed into an error here instead of a SIGPIPE
    // that would end the test program. A short send counts as a failure too, and on this path the
    // descriptor is closed here; otherwise it is handed to ReadReply.
    if (send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
      close(fd);
      return HttpResponse();
    }
    return tarntest::ReadReply(fd, timeoutMs);
  }

  // Counts occurrences of the text, not lines. The file is read afresh at each call, so the result
  // covers what the host has logged up to now.
  size_t LogCount(const std::string& text) {
    const std::string log = tarntest::ReadFile(log_);
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  tarntest::TempDir dir_;
  std::string log_ = dir_ / "log";
  std::string pam_;
  tarntest::TestUser alice_;
  tarntest::TestUser bob_;
  tarntest::ServeHost host_;
};

// The header is looked up by its lower-case name. An absent one gives an empty string, which
// WaitRetryAfter turns into no wait.
std::string RetryAfter(const HttpResponse& r) {
  auto it = r.headers.find("retry-after");
  return it == r.headers.end() ? "" : it->second;
}

// Waits out a back-off as its reply tells it.
void WaitRetryAfter(const HttpResponse& r) {
  // The header holds whole seconds, rounded up: a back-off of 0.2 s is told as "1". Sleeping for
  // the full number therefore outlasts what was left of it.
  std::this_thread::sleep_for(std::chrono::seconds(atoi(RetryAfter(r).c_str())));
}

// The times follow from login_delay = 0.2: the first failure holds the account for 0.2 s and the
// second for 0.4 s. A refusal is sent 0.6 s after the login arrived, yet the next login is still
// held back, so the delay cannot be counted from that arrival.
TEST_F(ServeSystem, PasswordLoginThroughPamAndABackOffAfterAFailureAnsweredAtOnce) {
  StartHost();
  WebClient client(host_.port());
  const HttpResponse first = client.Login(alice_.name, "wrong-guess-1");
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(ErrorCode(first), 9017);
  EXPECT_TRUE(client.cookie.empty());
  // Inside the back-off even the right password is not checked.
  for (const char* password : {"wrong-guess-2", kPassword}) {
    // Attempts turned away here must not lengthen the back-off or count as failures: after three
    // of them, 250 ms is still enough for the next guess to be checked.
    const HttpResponse r = client.Login(alice_.name, password);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(ErrorCode(r), 9025);
    EXPECT_EQ(RetryAfter(r), "1");
    EXPECT_TRUE(client.cookie.empty());
  }
  // The two kinds of log line are kept apart by their text. Only wrong-guess-1 reached the
  // password check by now, and the two logins of the loop were turned away; wrong-guess-3 is sent
  // after these counts.
  EXPECT_EQ(LogCount("failed login for tarn_t_alice from 127.0.0.1"), 1u) << tarntest::ReadFile(log_);
  EXPECT_EQ(LogCount("login for tarn_t_alice from 127.0.0.1 refused: backing off"), 2u) << tarntest::ReadFile(log_);
  EXPECT_EQ(ErrorCode(client.Login(alice_.name, "wrong-guess-3")), 9025);

  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(ErrorCode(client.Login(alice_.name, "wrong-guess-4")), 9017) << "the back-off has passed";
  const HttpResponse doubled = client.Login(alice_.name, kPassword);
  EXPECT_EQ(ErrorCode(doubled), 9025) << "the second failure doubled it";
  // Outlasts the doubled back-off of 0.4 s, which the refused login just above did not extend.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(tarntest::ReadFile(log_).find("wrong-guess"), std::string::npos) << "no password in the log";

  const HttpResponse ok = client.Login(alice_.name, kPassword);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["data"]["account"], alice_.name);
  EXPECT_FALSE(client.cookie.empty());
  EXPECT_EQ(tarntest::ReadFile(log_).find(kPassword), std::string::npos);
  EXPECT_EQ(client.Entry("TARN.Test.Probe", "identity").status, 200);
  EXPECT_EQ(client.Logout().status, 200);
  EXPECT_EQ(ErrorCode(client.Entry("TARN.Test.Probe", "identity")), 9010);
  // The one-time address of single-user mode does not exist here.
  EXPECT_EQ(tarntest::HttpExchange(host_.port(), "GET /login?token=00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status,
            404);
  // PAM ran in the request processes only; the forking parent never maps it.
  const std::string files = host_.MappedFiles();
  // Finding libc first proves that the list of mapped files was really read; with an empty list
  // the check for libpam would pass without showing anything.
  ASSERT_NE(files.find("libc.so"), std::string::npos) << files;
  EXPECT_EQ(files.find("libpam"), std::string::npos) << files;
}

// Each case has its own client address, so no case is held back by the failure of another. The
// second login of a case follows at once, inside the 0.2 s back-off, and must get 9025 even for a
// name that cannot exist.
TEST_F(ServeSystem, EveryRefusalIsSentAtTheSameTimeAfterTheLoginArrivedWhetherTheAccountExistsOrNot) {
  StartHost();
  const struct {
    const char* from;
    std::string account;
  } cases[] = {
      {"127.0.0.21", alice_.name},            // PAM checks the password
      {"127.0.0.22", "tarn_t_nobody_here"},   // no such account: PAM is not asked
      {"127.0.0.23", std::string(300, 'x')},  // not even a usable name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const HttpResponse r = LoginFrom(c.from, c.account, "wrong");
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(ErrorCode(r), 9017);
    EXPECT_GE(r.elapsedMs, 600) << "login_failure_time after its arrival";
    const HttpResponse again = LoginFrom(c.from, c.account, "wrong");
    EXPECT_EQ(ErrorCode(again), 9025) << "an unknown account backs off alike";
  }
  EXPECT_EQ(LogCount("longer than login_failure_time"), 0u) << tarntest::ReadFile(log_);
}

// With login_account_failures = 2 the third guess is still checked and answered 9017, so two
// failures alone do not hold the account. After the third, the account is held back whatever the
// address.
TEST_F(ServeSystem, AnAccountBacksOffAcrossAddressesAndItsOwnerLogsInOnceItHasPassed) {
  StartHost("login_account_failures = 2\n");
  // One guess from each address: none of them backs off on its own.
  for (const char* from : {"127.0.0.31", "127.0.0.32", "127.0.0.33"}) {
    EXPECT_EQ(ErrorCode(LoginFrom(from, bob_.name, "guess")), 9017) << from;
  }
  // This address has made no guess before, so the refusal can come only from the account's own
  // record.
  const HttpResponse owner = LoginFrom("127.0.0.34", bob_.name, kPassword);
  EXPECT_EQ(owner.status, 429) << owner.body;
  EXPECT_EQ(ErrorCode(owner), 9025);
  EXPECT_EQ(RetryAfter(owner), "1");
  EXPECT_EQ(LoginFrom("127.0.0.35", alice_.name, kPassword).status, 200) << "another account is not held back";

  WaitRetryAfter(owner);
  const HttpResponse later = LoginFrom("127.0.0.34", bob_.name, kPassword);
  ASSERT_EQ(later.status, 200) << later.body;
  // The owner's login ended the account's back-off.
  EXPECT_EQ(ErrorCode(LoginFrom("127.0.0.36", bob_.name, "guess")), 9017);
}

// The back-off under test is 1 s after guess-1 and 2 s after guess-2, which is sent 1050 ms later
// so that it is checked and not turned away. The eight other names then compete for the three
// places.
TEST_F(ServeSystem, FailuresForOtherNamesDoNotPushOutARecordThatBacksOffLonger) {
  // Room for three records: the account and address, the account, one more.
  StartHost("login_delay = 1\nlogin_failure_time = 0.3\nlogin_failures_kept = 3\n");
  EXPECT_EQ(ErrorCode(LoginFrom("127.0.0.41", alice_.name, "guess-1")), 9017);
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_EQ(ErrorCode(LoginFrom("127.0.0.41", alice_.name, "guess-2")), 9017);  // 2 s from here on

  std::vector<std::thread> others;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // They run at once because a refusal takes 0.3 s: one after another, eight would take 2.4 s and
  // outlast the 2 s back-off being tested.
  std::vector<int> codes(8);
  for (size_t i = 0; i < codes.size(); ++i) {
    others.emplace_back(
        [&, i] { codes[i] = ErrorCode(LoginFrom("127.0.0.42", "tarn_t_made_up_" + std::to_string(i), "x")); });
  }
  for (std::thread& t : others) t.join();
  // The names differ but share an address, and all are checked, so an address alone is not held
  // back.
  for (int code : codes) EXPECT_EQ(code, 9017);

  const HttpResponse held = LoginFrom("127.0.0.41", alice_.name, kPassword);
  EXPECT_EQ(ErrorCode(held), 9025) << held.body;
  WaitRetryAfter(held);
  EXPECT_EQ(LoginFrom("127.0.0.41", alice_.name, kPassword).status, 200) << "never longer than the back-off";
}

// The other user logs in first, while processes are free. The guesses then equal max_children, so
// if each kept a process for its 5 s back-off, none would be left for that user's request.
TEST_F(ServeSystem, LoginsInsideTheBackOffHoldNoProcessAndOthersAreAnswered) {
  StartHost("login_delay = 5\nmax_children = 8\nmax_per_address = 8\nacceptors = 1\n");
  WebClient other(host_.port());
  ASSERT_EQ(other.Login(bob_.name, kPassword).status, 200);
  EXPECT_EQ(ErrorCode(LoginFrom("127.0.0.51", alice_.name, "guess")), 9017);
  // As many guesses at once as the host has processes.
  std::vector<int> guesses;
  for (int i = 0; i < 8; ++i) {
    // The connections stay open with their replies unread until the other user has been answered.
    guesses.push_back(tarntest::ConnectLoopback(host_.port(), "127.0.0.51"));
    ASSERT_GE(guesses.back(), 0);
    const std::string raw =
        tarntest::PostRequest("/webapi/entry",
                              "{\"api\":\"TARN.API.Auth\",\"version\":1,\"method\":\"login\",\"account\":\"" +
                                  alice_.name + "\",\"passwd\":\"guess\"}",
                              "application/json", {});
    ASSERT_EQ(send(guesses.back(), raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  }
  const HttpResponse answered = other.Entry("TARN.Test.Probe", "identity");
  EXPECT_EQ(answered.status, 200) << answered.body;
  for (int fd : guesses) {
    // The limit of 3 s is shorter than the 5 s back-off, so a host that made the client wait it
    // out would fail here.
    const HttpResponse r = tarntest::ReadReply(fd, 3000);
    EXPECT_EQ(r.status, 429) << "refused at once, not after a wait: " << r.body;
    EXPECT_EQ(RetryAfter(r), "5");
  }
}

TEST_F(ServeSystem, EachSessionActsAsItsOwnUserOnlyInAProcessThatEndsWithTheReply) {
  StartHost();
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
    // The four numbers are those of the Uid line in /proc: real, effective, saved and file system
    // ID. All four must be the user's, since a saved ID of root would let the process switch back.
    EXPECT_EQ(r.json["data"]["Uid"].asString(), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(r.json["data"]["Gid"].asString(), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(r.json["data"]["CapEff"].asString(), "0000000000000000");
    const std::string pid = r.json["data"]["Pid"].asString();
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    // The reply can arrive before its process has exited, so this waits up to 100 times 20 ms,
    // which is 2 s. A process that has exited but is not yet reaped still has its /proc entry, so
    // this also checks the reaping.
    for (int i = 0; i < 100 && !gone; ++i) {
      struct stat st {};
      gone = stat(("/proc/" + pid).c_str(), &st) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the request's process " << pid << " is gone after its reply";
  }

  // A's cookie with B's token is neither A nor B.
  WebClient mixed(host_.port());
  // Both sessions are still open, so each half is genuine by itself; the 403 shows that the token
  // is checked against the cookie's session.
  mixed.cookie = a.cookie;
  mixed.token = b.token;
  const HttpResponse r = mixed.Entry("TARN.Test.Probe", "identity");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorCode(r), 9011);
}

}  // namespace
