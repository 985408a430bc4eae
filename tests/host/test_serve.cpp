// The real `tarn-webapi serve` over loopback in single-user mode: the login
// address, the modification-time query end to end, what is refused before a
// module runs, expiry, the limits, detached background work and stopping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpExchange;
using tarntest::HttpResponse;
using tarntest::PostRequest;
using tarntest::ServeHost;
using tarntest::WebClient;

// The two APIs come from different module folders: Mtime is queried on hosts started with
// StartHost's default folder, while the probe needs TARN_TEST_MODULE_DIR, or a copy of its
// probe_module.so, as the second argument.
const char kMtime[] = "TARN.Ondel.Property.Mtime";
const char kProbe[] = "TARN.Test.Probe";

// Asks the system's own stat, so that the expected value does not come from the code under test.
// -L follows links and %Y prints whole seconds since 1970; the line feed at the end is cut off,
// and output without one is kept whole.
std::string StatSeconds(const std::string& path) {
  const tarntest::RunResult r = tarntest::Run({"/usr/bin/stat", "-L", "-c", "%Y", path});
  return r.out.substr(0, r.out.find('\n'));
}

// A reply without an error object gives 0, because JsonCpp reads missing members of a const value
// as null and null as 0. No test expects 0, so a success can't pass for a refusal.
int ErrorCode(const HttpResponse& r) { return r.json["error"]["code"].asInt(); }

// lstat does not follow links, so a dangling link counts as existing. Any failure of the call
// reads as absent, not only a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One host per test, single-user, on a free port, with short limits.
class Serve : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the tests then read from host_.port(). Each
  // line in extra must end with its own line feed, since the text goes into the configuration as
  // it stands. A failed ASSERT here returns from this helper only; the test that called it goes
  // on. A second call rewrites the configuration but keeps the same folder, log and marker.
  void StartHost(const std::string& extra = "", const std::string& moduleDir = TARN_MODULE_DIR) {
    config_ = tarntest::WriteTestConfig(dir_, "mode = single-user\nport = 0\nmodule_dir = " + moduleDir + "\n" + extra);
    ASSERT_TRUE(host_.Start(config_, {"TARN_LOG_FILE=" + log_, "TARN_PROBE_MARKER=" + marker_})) << host_.Output();
    ASSERT_FALSE(host_.loginPath().empty()) << host_.Output();
  }
  // Uses up the login address, which works once, so a test can call this for one client per
  // started host. Here too a failed ASSERT leaves only the helper.
  void LogIn(WebClient* client) {
    const HttpResponse r = client->OpenLogin(host_.loginPath());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_FALSE(client->token.empty());
  }
  HttpResponse Mtime(WebClient& client, const std::string& file) {
    Json::Value params;
    params["file"] = file;
    return client.Entry(kMtime, "get", params);
  }

  // The order of these members matters: log_ and marker_ are built from dir_, so dir_ has to come
  // first. host_ comes last and is therefore destroyed first, while the folder with its
  // configuration and log still exists.
  tarntest::TempDir dir_;
  std::string config_;
  std::string log_ = dir_ / "log";
  std::string marker_ = dir_ / "probe-ran";
  ServeHost host_;
};

// Follows one client from the printed address through the cookie and token to a module's answer,
// then checks that a second client can't use the same address and that the log holds neither
// secret.
TEST_F(Serve, LoginAddressOpensOneSessionAndTheMtimeQueryAnswersEndToEnd) {
  StartHost();
  const std::string file = dir_ / "notes.txt";
  tarntest::WriteFile(file, "x");
  // Access time and modification time, in that order. A fixed whole second makes the expected body
  // below exact to the byte.
  struct timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  WebClient client(host_.port());
  const HttpResponse login = client.OpenLogin(host_.loginPath());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string setCookie = login.headers.at("set-cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(login.headers.at("connection"), "keep-alive");
  // cookie holds the name, the equals sign and the value. The value's 64 characters are
  // hexadecimal digits of 4 bits each: 64 * 4 = 256.
  EXPECT_EQ(client.cookie.size(), strlen("tarn_session=") + 64) << "a 256-bit secret";

  HttpResponse r = Mtime(client, file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true,\"data\":{\"mtime\":\"1234567890\"}}");
  // The same query as a form instead of JSON parameters. Only the last slash is written as %2F, so
  // the file is found only if the form's values are percent-decoded.
  r = client.EntryForm("api=TARN.Ondel.Property.Mtime&version=1&method=get&file=" + dir_.path() + "%2Fnotes.txt");
  EXPECT_EQ(r.body, "{\"success\":true,\"data\":{\"mtime\":\"" + StatSeconds(file) + "\"}}");
  EXPECT_EQ(ErrorCode(Mtime(client, dir_ / "missing")), 401) << "a module error is the module's number";

  WebClient second(host_.port());
  const HttpResponse again = second.OpenLogin(host_.loginPath());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(ErrorCode(again), 9017) << "the address works once";
  EXPECT_TRUE(second.cookie.empty());

  // The secret and the token never reach the log.
  const std::string secret = client.cookie.substr(client.cookie.find('=') + 1);
  // Read after the login, the queries and the refused second login, so that what each of them
  // logged is searched as well.
  const std::string log = tarntest::ReadFile(log_);
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find(client.token), std::string::npos);
}

// Each case is one raw request on its own connection, with the status and error code it must get.
// The probe module leaves a marker file when it runs, which shows whether a refusal came before
// the module or after it.
TEST_F(Serve, RefusedRequestsNeverReachTheModule) {
  StartHost("", TARN_TEST_MODULE_DIR);
  WebClient good(host_.port());
  LogIn(&good);
  const std::string secret = good.cookie.substr(good.cookie.find('=') + 1);
  std::string altered = secret;
  // Changes one character and keeps the length, so the cookie still looks well formed and only its
  // value is wrong. The choice between a and b guarantees a real change whatever the character
  // was.
  altered[10] = altered[10] == 'a' ? 'b' : 'a';
  const std::string probe = "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}";

  // The cases also fix the order of the checks. Those from "other address" on carry the cookie but
  // no token, and still expect 404, 415 or 400 rather than the 403 of a missing token, so address,
  // body type and body format are judged first. A secret in the URL is refused even beside a valid
  // cookie and token.
  struct Case {
    const char* what;
    std::string raw;
    int status;
    int code;
  } cases[] = {
      {"no session", PostRequest("/webapi/entry", probe, "application/json", {}), 401, 9010},
      {"no token", PostRequest("/webapi/entry", probe, "application/json", {"Cookie: " + good.cookie}), 403, 9011},
      {"wrong token",
       PostRequest("/webapi/entry", probe, "application/json",
                   {"Cookie: " + good.cookie, "X-Tarn-Token: 00000000000000000000000000000000"}),
       403, 9011},
      {"forged cookie",
       PostRequest("/webapi/entry", probe, "application/json",
                   {"Cookie: tarn_session=" + std::string(64, 'f'), "X-Tarn-Token: " + good.token}),
       401, 9010},
      {"altered cookie",
       PostRequest("/webapi/entry", probe, "application/json",
                   {"Cookie: tarn_session=" + altered, "X-Tarn-Token: " + good.token}),
       401, 9010},
      {"secret in the URL",
       PostRequest("/webapi/entry?tarn_session=" + secret, probe, "application/json", {"X-Tarn-Token: " + good.token}),
       400, 9012},
      {"secret in the URL beside the cookie",
       PostRequest("/webapi/entry?tarn_session=" + secret, probe, "application/json",
                   {"Cookie: " + good.cookie, "X-Tarn-Token: " + good.token}),
       400, 9012},
      {"GET", "GET /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + good.cookie + "\r\n\r\n", 405, 9019},
      {"other address", PostRequest("/webapi/other", probe, "application/json", {"Cookie: " + good.cookie}), 404, 9018},
      {"text body", PostRequest("/webapi/entry", probe, "text/plain", {"Cookie: " + good.cookie}), 415, 9022},
      {"JSON array body", PostRequest("/webapi/entry", "[1]", "application/json", {"Cookie: " + good.cookie}), 400,
       9013},
      {"no method",
       PostRequest("/webapi/entry", "api=TARN.Test.Probe&version=1", "application/x-www-form-urlencoded",
                   {"Cookie: " + good.cookie}),
       400, 9013},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = HttpExchange(host_.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json["success"], false);
    EXPECT_EQ(ErrorCode(r), c.code) << r.body;
    // The marker is never deleted, so this has to stay ahead of the first request that is meant to
    // reach the module.
    EXPECT_FALSE(Exists(marker_)) << "the module ran";
  }
  // The same session with its token does reach the module: the checks above
  // can fail.
  const HttpResponse ok = good.Entry(kProbe, "identity");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(Exists(marker_));
  // Three ways to miss, each with its own code: an API nobody offers, a known API in version 2,
  // and a known version without the method.
  EXPECT_EQ(ErrorCode(good.Entry("TARN.No.Such", "get")), 9001);
  EXPECT_EQ(good.Entry("TARN.No.Such", "get").status, 404);
  EXPECT_EQ(ErrorCode(good.Entry(kProbe, "identity", Json::objectValue, 2)), 9002);
  EXPECT_EQ(ErrorCode(good.Entry(kProbe, "nothing")), 9003);
}

// A body nested past the JSON reader's limit is refused saying so, not as a
// body that is no JSON object; one at the limit reaches the module.
TEST_F(Serve, ABodyNestedTooDeepIsRefusedWithItsReason) {
  StartHost("", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  // levels counts the body itself; the innermost value is a number.
  auto nested = [](int levels) {
    // The object is one level and the innermost number another, which leaves levels - 2 for the
    // arrays: nested(1000) has 998 of them and nested(1001) has 999. levels must be at least 2,
    // because a negative count would turn into a huge string length.
    return R"({"api":"TARN.Test.Probe","version":1,"method":"identity","deep":)" + std::string(levels - 2, '[') + "1" +
           std::string(levels - 2, ']') + "}";
  };
  const std::vector<std::string> headers = {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token};
  const HttpResponse deep =
      HttpExchange(host_.port(), PostRequest("/webapi/entry", nested(1001), "application/json", headers));
  EXPECT_EQ(deep.status, 400) << deep.body;
  EXPECT_EQ(ErrorCode(deep), 9013);
  EXPECT_EQ(deep.json["error"]["detail"]["reason"], "the body's JSON is nested deeper than 1000 levels");
  // Checked before the request at the limit is sent, since that one creates the marker for good.
  EXPECT_FALSE(Exists(marker_)) << "the module ran";
  const HttpResponse atLimit =
      HttpExchange(host_.port(), PostRequest("/webapi/entry", nested(1000), "application/json", headers));
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
  EXPECT_TRUE(Exists(marker_));
}

// A session record that cannot be removed still works for whoever holds
// its cookie: the logout says it failed instead of reporting success.
TEST_F(Serve, ALogoutThatCannotEndTheSessionSaysSo) {
  StartHost("", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  const std::string folder = dir_ / "state/sessions";
  std::string record;
  // Picks the session's record by its name of 64 characters, passing over whatever else the folder
  // holds. Only one client has logged in, so there is one session to find.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename().string().size() == 64) record = entry.path();
  }
  ASSERT_FALSE(record.empty());
  // The immutable flag stops even root from removing the file, which file permissions would not
  // do. Setting it needs a privilege and a file system that supports it; without them the test is
  // skipped.
  if (tarntest::Run({"/usr/bin/chattr", "+i", record}).exitCode != 0) GTEST_SKIP() << "no immutable files here";
  const HttpResponse refused = client.Logout();
  // Cleared before the first check, so that no outcome leaves it set: the second logout has to
  // remove the record, and the temporary folder could not be deleted with an immutable file in it.
  tarntest::Run({"/usr/bin/chattr", "-i", record});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(ErrorCode(refused), 9020);
  EXPECT_EQ(refused.headers.count("set-cookie"), 0u) << "the cookie is kept: the session goes on";
  // The refused logout left the session whole, so the same client still gets through. Only the
  // second logout, with the flag gone, ends it.
  EXPECT_EQ(client.Entry(kProbe, "identity").status, 200);
  EXPECT_EQ(client.Logout().status, 200);
  EXPECT_EQ(client.Entry(kProbe, "identity").status, 401);
}

TEST_F(Serve, LogoutAndExpiryEndTheSessionForEveryLaterRequest) {
  StartHost("session_idle = 1.5\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  ASSERT_EQ(client.Entry(kProbe, "identity").status, 200);

  // A logout without the token must be refused and must not end the session either: the next
  // logout, with the token, still succeeds.
  client.sendToken = false;
  EXPECT_EQ(ErrorCode(client.Logout()), 9011) << "logout needs the token too";
  client.sendToken = true;
  const HttpResponse out = client.Logout();
  EXPECT_EQ(out.status, 200) << out.body;
  // Max-Age=0 tells a browser to drop the cookie at once, besides the session ending on the host.
  EXPECT_NE(out.headers.at("set-cookie").find("Max-Age=0"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r = client.Entry(kProbe, "identity");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ErrorCode(r), 9010);
  }
  EXPECT_EQ(ErrorCode(client.Logout()), 9010);
}

TEST_F(Serve, IdleAndAbsoluteExpiry) {
  // A fresh host per expiry: the login address works once.
  {
    StartHost("session_idle = 1\n", TARN_TEST_MODULE_DIR);
    WebClient client(host_.port());
    LogIn(&client);
    // Well past the idle limit of 1 second, so that coarse timing on either side can't keep the
    // session alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const HttpResponse r = client.Entry(kProbe, "identity");
    EXPECT_EQ(r.status, 401) << "idle for longer than session_idle";
    EXPECT_EQ(ErrorCode(r), 9010);
    // The same host_ object is started again below, with another configuration and a new login
    // address.
    host_.Stop();
  }
  {
    // With an idle limit of 60 seconds only the lifetime of 2 seconds can end this session.
    StartHost("session_idle = 60\nsession_lifetime = 2\n", TARN_TEST_MODULE_DIR);
    WebClient client(host_.port());
    LogIn(&client);
    // Used all along, still over after its lifetime.
    for (int i = 0; i < 3; ++i) {
      // Three waits of 500 ms put the last of these requests at about 1.5 seconds, inside the
      // lifetime of 2. The 1.2 seconds that follow bring the session's age to about 2.7, although
      // it was used all the time.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(client.Entry(kProbe, "identity").status, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(ErrorCode(client.Entry(kProbe, "identity")), 9010);
  }
}

// A host killed outright cannot drop its login address; the one it prints
// when it starts again is the only one that logs in.
TEST_F(Serve, TheLoginAddressOfAKilledHostLogsNobodyInOnceItStartsAgain) {
  StartHost();
  const std::string old = host_.loginPath();
  // SIGKILL can't be caught, so the host gets no chance to clean up after itself.
  ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
  host_.Wait(10);
  // The same configuration as before, so the new host finds the state the killed one left. The
  // port may differ, which is why the client is created only after this.
  ASSERT_TRUE(host_.Start(config_, {"TARN_LOG_FILE=" + log_})) << host_.Output();
  ASSERT_NE(host_.loginPath(), old);
  WebClient client(host_.port());
  // The old address is tried first: its refusal must not use up the new one, which has to work
  // right after.
  EXPECT_EQ(ErrorCode(client.OpenLogin(old)), 9017);
  EXPECT_EQ(client.OpenLogin(host_.loginPath()).status, 200);
}

// What a client sends beyond its request (here 30 KB more than it said) is
// read before the request process closes: closed with those bytes unread,
// the connection would be reset, and a client may lose the reply.
TEST_F(Serve, BytesBeyondARequestAreReadSoItsConnectionEndsWithoutAReset) {
  StartHost("", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  const std::string raw =
      PostRequest("/webapi/entry", "api=TARN.Test.Probe&version=1&method=identity", "application/x-www-form-urlencoded",
                  {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token, "Connection: close"});
  // Whether a close turns into a reset depends on which bytes have arrived by then, so a single
  // try could pass by luck.
  for (int i = 0; i < 5; ++i) {
    const HttpResponse r = HttpExchange(host_.port(), raw + std::string(30000, '\n'));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.closedByServer);
    EXPECT_FALSE(r.reset) << "try " << i;
  }
}

// Runs each limit against one host in turn, so that a limit which harmed the host would show in
// the blocks after it and in the plain request at the end.
TEST_F(Serve, LimitsAnswerOrCloseInTimeAndTheHostServesOnAfterwards) {
  StartHost("body_limit = 4096\nread_timeout = 1.5\nmax_children = 16\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  const std::vector<std::string> auth = {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token};

  {
    SCOPED_TRACE("body over the limit");
    // The fields before the padding take 50 bytes, so the body has 5050 against a limit of 4096.
    const std::string body = "api=TARN.Test.Probe&version=1&method=identity&pad=" + std::string(5000, 'x');
    const HttpResponse r =
        HttpExchange(host_.port(), PostRequest("/webapi/entry", body, "application/x-www-form-urlencoded", auth));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(ErrorCode(r), 9015);
  }
  {
    SCOPED_TRACE("chunked body over the limit");
    std::string raw =
        "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
    // Chunk sizes are hexadecimal: 400 is 1024 bytes. Five chunks make 5120, over the limit of
    // 4096, though no single chunk is, and no length is announced, so the host has to add them up
    // as they come. The request has no cookie, yet 413 is expected rather than 401.
    for (int i = 0; i < 5; ++i) raw += "400\r\n" + std::string(1024, 'x') + "\r\n";
    raw += "0\r\n\r\n";
    const HttpResponse r = HttpExchange(host_.port(), raw);
    EXPECT_EQ(r.status, 413);
  }
  {
    SCOPED_TRACE("header over 16 KiB");
    const std::string raw =
        PostRequest("/webapi/entry", "{}", "application/json", {"X-Pad: " + std::string(17000, 'y')});
    const HttpResponse r = HttpExchange(host_.port(), raw);
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(ErrorCode(r), 9014);
  }
  {
    SCOPED_TRACE("garbage");
    static const char kGarbage[] = "\x16\x03\x01\x02\x00 not http at all\r\n\r\n";
    // The bytes include a zero, at which a string made from the pointer alone would end. sizeof
    // counts past it, and the 1 taken off is the literal's own terminator.
    const HttpResponse r = HttpExchange(host_.port(), std::string(kGarbage, sizeof kGarbage - 1));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorCode(r), 9013);
  }
  {
    SCOPED_TRACE("one byte a second");
    const int fd = tarntest::ConnectLoopback(host_.port());
    ASSERT_GE(fd, 0);
    const std::string raw = PostRequest("/webapi/entry", "{}", "application/json", auth);
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    // Bytes go out at about 0, 1 and 2 seconds, and with a deadline of 1.5 the reply is found on
    // the third pass. Were the deadline to start again with each byte, the loop would go on for as
    // many seconds as the request has bytes, and the check for less than 4 seconds would fail.
    for (size_t i = 0; i < raw.size(); ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test program.
      if (send(fd, &raw[i], 1, MSG_NOSIGNAL) != 1) break;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.append(buffer, static_cast<size_t>(n));
      // 0 means the host has closed the connection. A negative result usually means only that
      // nothing has arrived yet, so the loop goes on.
      if (n == 0 || !reply.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    EXPECT_EQ(tarntest::ParseHttpResponse(reply).status, 408) << reply;
    EXPECT_LT(seconds, 4.0) << "cut off at the read timeout, not when the client is done";
  }
  {
    SCOPED_TRACE("200 connections at once");
    std::vector<int> fds;
    // All the connections are open before the first request is sent, so with 16 processes most of
    // them have to wait for a place. Their replies are then read one after another, with up to 20
    // seconds for each.
    for (int i = 0; i < 200; ++i) fds.push_back(tarntest::ConnectLoopback(host_.port()));
    const std::string raw =
        PostRequest("/webapi/entry", "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}",
                    "application/json", auth);
    for (int fd : fds) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    }
    int answered = 0;
    for (int fd : fds) answered += tarntest::ReadReply(fd, 20000).status == 200;
    EXPECT_EQ(answered, 200) << "within max_children, the cap per address never refuses: " << tarntest::ReadFile(log_);
  }
  const HttpResponse after = client.Entry(kProbe, "identity");
  EXPECT_EQ(after.status, 200) << "a normal request right after";
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(kill(host_.pid(), 0), 0) << "the host is still up";
}

TEST_F(Serve, AtTheCapAConnectionWaitsForARunningRequestToEnd) {
  StartHost("max_children = 1\nread_timeout = 1.5\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  // A client that sends half a request holds the only request process until
  // the read timeout ends it; it comes from another address, so that the cap
  // per address leaves the request below waiting rather than refused.
  const int idle = tarntest::ConnectLoopback(host_.port(), "127.0.0.2");
  ASSERT_GE(idle, 0);
  ASSERT_EQ(send(idle, "POST /webapi", 12, MSG_NOSIGNAL), 12);
  // Gives the host time to hand its only place to the idle connection. Without the pause the
  // request below might get there first and be served at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A process waiting for the next connection counts within the cap: while
  // the only place is held, none waits beside it.
  const std::vector<pid_t> acceptors = host_.AcceptorsOnceStarted(1);
  ASSERT_EQ(acceptors.size(), 1u);
  // The one child is the process serving the half-sent request; a second would be one forked ahead
  // beyond the cap.
  EXPECT_EQ(tarntest::ChildrenOf(acceptors[0]).size(), 1u);
  const HttpResponse r = client.Entry(kProbe, "identity");
  EXPECT_EQ(r.status, 200) << r.body;
  // The idle connection's 1.5 seconds began about 200 ms earlier, so some 1.3 seconds of waiting
  // remain; 1000 ms leaves room for inexact timing.
  EXPECT_GT(r.elapsedMs, 1000) << "served while the idle connection still held the only place";
  const HttpResponse timedOut = tarntest::ReadReply(idle);
  EXPECT_EQ(timedOut.status, 408) << timedOut.body;
}

// The request processes of the host that serve a connection: the children
// of its acceptors but the one each forks ahead, which waits for its own.
int RequestProcessCount(const ServeHost& host) {
  // Processes are told apart by name alone, and whatever is not called tarn-waiting counts as
  // serving. The number is a snapshot, so callers pause first or poll it through WaitUntil.
  int count = 0;
  for (pid_t acceptor : host.Acceptors()) {
    for (pid_t child : tarntest::ChildrenOf(acceptor)) count += tarntest::ProcessName(child) != "tarn-waiting";
  }
  return count;
}

TEST_F(Serve, ALowOpenFileLimitIsRaisedSoEveryRequestProcessIsCounted) {
  // An acceptor holds a descriptor per running request process: 60 of them
  // would not fit in 32.
  host_.LimitOpenFiles(32, 4096);
  StartHost("max_children = 64\nacceptors = 1\nmax_per_address = 64\nread_timeout = 5\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  const std::string raw =
      PostRequest("/webapi/entry", "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}",
                  "application/json", {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token});
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    fds.push_back(tarntest::ConnectLoopback(host_.port()));
    ASSERT_GE(fds.back(), 0);
    // Ten bytes are too few for a request, so each process stays busy reading until the rest is
    // sent below. That keeps all 60 running at the same moment.
    ASSERT_EQ(send(fds.back(), raw.data(), 10, MSG_NOSIGNAL), 10);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GE(RequestProcessCount(host_), 60) << "every connection has a request process at once";
  int answered = 0;
  for (int fd : fds) {
    const bool sent = send(fd, raw.data() + 10, raw.size() - 10, MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size() - 10);
    // The reply is read even if the send failed, and the connection counts only when both went
    // well.
    answered += tarntest::ReadReply(fd, 10000).status == 200 && sent;
  }
  EXPECT_EQ(answered, 60) << tarntest::ReadFile(log_);
}

TEST_F(Serve, SlowClientsOfOneAddressLeaveRoomForEveryoneElse) {
  StartHost("", TARN_TEST_MODULE_DIR);  // the defaults: 64 processes, 16 per address
  WebClient client(host_.port());
  LogIn(&client);
  // Slow clients of 127.0.0.1 that never finish their header, and silent
  // ones of 127.0.0.3 that never send a byte.
  std::vector<int> slow, silent;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(tarntest::ConnectLoopback(host_.port()));
    ASSERT_GE(slow.back(), 0);
    ASSERT_EQ(send(slow.back(), "POST /webapi/entry HTTP/1.1\r\nHost: x\r\n", 39, MSG_NOSIGNAL), 39);
  }
  for (int i = 0; i < 100; ++i) {
    silent.push_back(tarntest::ConnectLoopback(host_.port(), "127.0.0.3"));
    ASSERT_GE(silent.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 slow clients share one address and so get at most 16 processes. The 100 silent ones
  // must add none, or the count would be higher.
  EXPECT_LE(RequestProcessCount(host_), 16) << "only the capped slow clients hold processes";

  // A third address, with no connections of its own, so only a shortage of places caused by the
  // others could hold it up.
  const int fd = tarntest::ConnectLoopback(host_.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::string raw =
      PostRequest("/webapi/entry", "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}",
                  "application/json", {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token});
  ASSERT_EQ(send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  const HttpResponse answer = tarntest::ReadReply(fd, 5000);
  EXPECT_EQ(answer.status, 200) << "answered long before a slow client's deadline freed a place: " << answer.body;

  int refused = 0;
  for (int s : slow) {
    pollfd p = {s, POLLIN, 0};
    // A slow client that holds a process has no reply to read yet, so poll times out and the
    // client is passed over. One answered for another reason, such as its deadline, fails the test
    // for 429 and 9024 below and isn't counted either.
    if (poll(&p, 1, 2000) != 1) continue;  // one of the 16 that hold a process
    const HttpResponse r = tarntest::ReadReply(s, 1000);
    refused += r.status == 429 && ErrorCode(r) == 9024;
  }
  EXPECT_GE(refused, 300 - 16) << "the rest were told the cap";
  for (int s : silent) close(s);
  EXPECT_NE(tarntest::ReadFile(log_).find("max_per_address = 16"), std::string::npos) << tarntest::ReadFile(log_);
}

TEST_F(Serve, TheHeaderHasADeadlineOfItsOwnShorterThanTheBodys) {
  StartHost("header_timeout = 1\nread_timeout = 8\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  {
    SCOPED_TRACE("a header that never ends");
    const int fd = tarntest::ConnectLoopback(host_.port());
    ASSERT_EQ(send(fd, "POST /webapi/entry HTTP/1.1\r\n", 30, MSG_NOSIGNAL), 30);
    // The wait of 4 seconds lies between the two deadlines of 1 and 8, so a 408 within it can only
    // come from the header's.
    const HttpResponse r = tarntest::ReadReply(fd, 4000);
    EXPECT_EQ(r.status, 408) << r.body;
  }
  {
    SCOPED_TRACE("a body that comes after the header's deadline, within the read timeout");
    const std::string raw =
        PostRequest("/webapi/entry", "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}",
                    "application/json", {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token});
    // Adding 4 steps over the blank line, so that the first send is the complete header and the
    // second is the body alone.
    const size_t header = raw.find("\r\n\r\n") + 4;
    const int fd = tarntest::ConnectLoopback(host_.port());
    ASSERT_EQ(send(fd, raw.data(), header, MSG_NOSIGNAL), static_cast<ssize_t>(header));
    // Half a second past the header's deadline but far within the read timeout of 8 seconds: a
    // header deadline still running during the body would give 408 here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(send(fd, raw.data() + header, raw.size() - header, MSG_NOSIGNAL),
              static_cast<ssize_t>(raw.size() - header));
    const HttpResponse r = tarntest::ReadReply(fd, 4000);
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST_F(Serve, AHardOpenFileLimitBelowWhatTheCapNeedsStopsTheStart) {
  host_.LimitOpenFiles(64, 64);
  // Written directly rather than through StartHost, which asserts that the host comes up. With the
  // hard limit no higher than the soft one there is no room to raise it, unlike in the test with
  // 32 and 4096.
  config_ = tarntest::WriteTestConfig(
      dir_, "mode = single-user\nport = 0\nmax_children = 100\nmodule_dir = " TARN_TEST_MODULE_DIR "\n");
  EXPECT_FALSE(host_.Start(config_));
  EXPECT_NE(host_.Output().find("max_children = 100 needs 620 open files; the limit is 64"), std::string::npos)
      << host_.Output();
}

std::string FdTargets(int pid) {
  // Looks at descriptors 0 to 8 only, and skips those that are closed or can't be read, so a
  // process that has gone gives an empty string. readlink writes no terminator, which is why the
  // buffer is zeroed and one byte is held back.
  std::string targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const char* fd : {"0", "1", "2", "3", "4", "5", "6", "7", "8"}) {
    char target[256] = {};
    if (readlink((dir + "/" + fd).c_str(), target, sizeof target - 1) > 0) targets += std::string(target) + " ";
  }
  return targets;
}

// How many of the sockets among targets are unix sockets, and how many are
// not (the client's connection is TCP); -1 for both when /proc/net/unix
// cannot be read.
std::pair<int, int> UnixAndOtherSockets(const std::string& targets) {
  std::ifstream table("/proc/net/unix");
  // The caller asks for a count of at least 0, so an unreadable table fails its check instead of
  // passing as no sockets.
  if (!table) return {-1, -1};
  std::set<std::string> unixInodes;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    unixInodes.insert(field);  // the seventh column: the inode
  }
  std::pair<int, int> counts{0, 0};
  // Descriptor targets look like socket:[4711]. The prefix has 8 characters, so here the inode
  // starts at 8, the bracket is at 12, and 12 - 0 - 8 = 4 characters are taken.
  for (size_t at = targets.find("socket:["); at != std::string::npos; at = targets.find("socket:[", at + 1)) {
    const size_t end = targets.find(']', at);
    const std::string inode = targets.substr(at + 8, end - at - 8);
    // A socket closed after targets was collected is missing from the table and counts as not
    // unix. The caller polls, so such a moment passes.
    ++(unixInodes.count(inode) != 0 ? counts.first : counts.second);
  }
  return counts;
}

// A zombie keeps its entry in /proc, so this turns true only once the process has ended and its
// parent has reaped it.
bool ProcessGone(int pid) { return !Exists("/proc/" + std::to_string(pid)); }

// Calls done at least once, even with a timeout of 0, and once more after the last pause, so a
// change during that pause is still seen. Only the pauses count towards the timeout, not the time
// spent in done. Some callers have done store the value it found, so it may run many times.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST_F(Serve, BackgroundChildDoesNotDelayTheReplyHoldsNoSocketAndIsReaped) {
  // One acceptor: its request process is the one that waited for the
  // connection when nothing else runs, and one forked for the connection
  // while two others run.
  StartHost("acceptors = 1\nread_timeout = 8\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  for (int busy : {0, 2}) {
    SCOPED_TRACE(std::to_string(busy) + " other request processes running");
    std::vector<int> halfSent;
    for (int i = 0; i < busy; ++i) {
      halfSent.push_back(tarntest::ConnectLoopback(host_.port()));
      ASSERT_GE(halfSent.back(), 0);
      ASSERT_EQ(send(halfSent.back(), "POST /webapi", 12, MSG_NOSIGNAL), 12);
    }
    if (busy > 0) {
      // Both half-sent requests must already be in their processes; otherwise the spawn request
      // might still meet an idle host, and the second round would repeat the first.
      ASSERT_TRUE(WaitUntil([&] { return RequestProcessCount(host_) == busy; }, 5000));
    }
    Json::Value params;
    params["seconds"] = "3";
    const HttpResponse r = client.Entry("TARN.Test.Detach", "spawn", params);
    ASSERT_EQ(r.status, 200) << r.body;
    // The child sleeps for 3 seconds, so a reply within 1.5 can't have waited for it.
    EXPECT_LT(r.elapsedMs, 1500) << "the reply came while the child sleeps";
    const int child = r.json["data"]["pid"].asInt();
    ASSERT_GT(child, 0);
    EXPECT_EQ(kill(child, 0), 0) << "still running after the reply";
    // Until it runs, the child shows what it was forked with; it then gives
    // up everything but /dev/null and the transfer log's connection (a unix
    // socket, made before the identity switch).
    std::string targets;
    EXPECT_TRUE(WaitUntil(
        [&] {
          targets = FdTargets(child);
          const std::pair<int, int> sockets = UnixAndOtherSockets(targets);
          // Allows one unix socket at most and no other kind. A child that had already gone would
          // also show no sockets, but the check for /dev/null below then fails.
          return sockets.first >= 0 && sockets.first <= 1 && sockets.second == 0;
        },
        2000))
        << targets;
    EXPECT_NE(targets.find("/dev/null"), std::string::npos) << targets;
    // Its request process has ended, so the host (a subreaper) reaps it: no
    // zombie is left once it is done.
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); }, 6000));
    for (int fd : halfSent) close(fd);
  }
}

// The process an acceptor has forked ahead for its next connection.
pid_t WaitingProcessOf(pid_t acceptor) {
  // Gives -1 when no process waits, which is normal for a moment after one was used or killed, so
  // callers poll until the result is positive.
  for (pid_t child : tarntest::ChildrenOf(acceptor)) {
    if (tarntest::ProcessName(child) == "tarn-waiting") return child;
  }
  return -1;
}

TEST_F(Serve, AWaitingRequestProcessKilledIsReplacedAndEndsWithTheHost) {
  StartHost("acceptors = 1\nread_timeout = 3\n");
  WebClient client(host_.port());
  LogIn(&client);
  const std::vector<pid_t> acceptors = host_.AcceptorsOnceStarted(1);
  ASSERT_EQ(acceptors.size(), 1u);
  pid_t waiting = -1;
  ASSERT_TRUE(WaitUntil([&] { return (waiting = WaitingProcessOf(acceptors[0])) > 0; }, 5000));
  ASSERT_EQ(kill(waiting, SIGKILL), 0);
  // Waits until the killed process has been reaped, so that the next request can't be meant for
  // it.
  ASSERT_TRUE(WaitUntil([&] { return ProcessGone(waiting); }, 5000));
  EXPECT_EQ(Mtime(client, dir_.path()).status, 200) << "the connection goes to a process forked for it";

  // A stop while a request still runs: the acceptor waits for that request,
  // and lets the process waiting for a next one go at once.
  const int halfSent = tarntest::ConnectLoopback(host_.port());
  ASSERT_GE(halfSent, 0);
  ASSERT_EQ(send(halfSent, "POST /webapi", 12, MSG_NOSIGNAL), 12);
  pid_t next = -1;
  ASSERT_TRUE(
      WaitUntil([&] { return RequestProcessCount(host_) == 1 && (next = WaitingProcessOf(acceptors[0])) > 0; }, 5000));
  ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
  // 1.5 seconds is half the read timeout of 3, so the waiting process must go because of the stop
  // and not because the running request ended.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(next); }, 1500)) << "a process that got no connection ends";
  EXPECT_EQ(kill(acceptors[0], 0), 0) << "the acceptor still waits for the running request";
  // The half-sent request never completes; its read timeout ends it after about 3 seconds and the
  // host can then exit with 0. The connection stays open until afterwards, so that the client's
  // close isn't what frees the host.
  EXPECT_EQ(host_.Wait(10), 0) << host_.Output();
  close(halfSent);
}

TEST_F(Serve, StopLetsTheRunningRequestFinishAndLeavesBackgroundTasksRunning) {
  StartHost("read_timeout = 5\n", TARN_TEST_MODULE_DIR);
  WebClient client(host_.port());
  LogIn(&client);
  Json::Value params;
  params["seconds"] = "4";
  const int child = client.Entry("TARN.Test.Detach", "spawn", params).json["data"]["pid"].asInt();
  // Has to hold before the kill calls below: process number 0 would address the test's own process
  // group, and SIGKILL would end the test itself.
  ASSERT_GT(child, 0);

  // A request that is half sent when the stop comes.
  const std::string raw =
      PostRequest("/webapi/entry", "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}",
                  "application/json", {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token});
  const int fd = tarntest::ConnectLoopback(host_.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, raw.data(), 20, MSG_NOSIGNAL), 20);
  // Time for a request process to take the connection and its first 20 bytes, so the stop meets a
  // request already under way rather than one still in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A negative descriptor is a refused connection: the host has stopped listening while it still
  // finishes the request above.
  EXPECT_LT(tarntest::ConnectLoopback(host_.port()), 0) << "no longer accepting";
  ASSERT_EQ(send(fd, raw.data() + 20, raw.size() - 20, MSG_NOSIGNAL), static_cast<ssize_t>(raw.size() - 20));
  const HttpResponse finished = tarntest::ReadReply(fd, 10000);
  EXPECT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(host_.Wait(10), 0) << host_.Output();
  EXPECT_EQ(kill(child, 0), 0) << "the background task outlives the host";
  // The task has outlived its host and nothing else here would end it before its 4 seconds are
  // over.
  kill(child, SIGKILL);
}

TEST_F(Serve, ModulesOfTheFolderLoadAndABrokenOneIsRefusedWithAReason) {
  tarntest::TempDir modules;
  ASSERT_EQ(tarntest::Run({"/bin/cp", std::string(TARN_TEST_MODULE_DIR) + "/probe_module.so", modules.path()}).exitCode,
            0);
  // The .so ending makes the file a candidate for loading, while its content can't be loaded.
  // StartHost still has to succeed: one bad module doesn't keep the others from being served.
  tarntest::WriteFile(modules / "broken.so", "not a shared object");
  StartHost("", modules.path());
  EXPECT_NE(tarntest::ReadFile(log_).find("module " + modules.path() + "/broken.so refused"), std::string::npos)
      << tarntest::ReadFile(log_);
  WebClient client(host_.port());
  LogIn(&client);
  EXPECT_EQ(client.Entry(kProbe, "identity").status, 200);
}

TEST_F(Serve, AsRootAModuleFileOthersCouldWriteOrALinkIsNotLoaded) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir modules;
  ASSERT_EQ(
      tarntest::Run({"/bin/cp", std::string(TARN_TEST_MODULE_DIR) + "/probe_module.so", modules / "loose.so"}).exitCode,
      0);
  // Writable by group and others, although the copy itself is a module that would load.
  chmod((modules / "loose.so").c_str(), 0666);
  // Points at the very file other tests load, so the refusal is about the link and not about the
  // module behind it.
  symlink((std::string(TARN_TEST_MODULE_DIR) + "/probe_module.so").c_str(), (modules / "linked.so").c_str());
  StartHost("", modules.path());
  const std::string log = tarntest::ReadFile(log_);
  EXPECT_NE(
      log.find("module " + modules.path() + "/loose.so refused: must be owned by root and writable by nobody else"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("module " + modules.path() + "/linked.so refused: cannot be opened"), std::string::npos) << log;
  WebClient client(host_.port());
  LogIn(&client);
  EXPECT_EQ(client.Entry(kProbe, "identity").json["error"]["code"].asInt(), 9001) << "neither copy was loaded";
}

TEST_F(Serve, UntrustedModuleFolderStopsTheStart) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir modules;
  // A folder anyone can write to is treated more strictly than a single such file: the file is
  // left out and the host runs on, while the folder keeps it from starting. StartHost asserts a
  // successful start, so the configuration is written here.
  chmod(modules.path().c_str(), 0777);
  config_ = tarntest::WriteTestConfig(dir_, "mode = single-user\nport = 0\nmodule_dir = " + modules.path() + "\n");
  ASSERT_FALSE(host_.Start(config_));
  EXPECT_NE(host_.Output().find("must be owned by root and writable by nobody else"), std::string::npos)
      << host_.Output();
}

}  // namespace
