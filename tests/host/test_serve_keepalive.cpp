// Persistent connections of the real host over loopback: pipelined requests
// answered in order, the idle timeout, the cap of requests, "Connection:
// close" both ways, idle connections holding no process, two accounts on one
// connection never served by one process, a request process killed between
// the bytes of its request, and the next request served while the process
// of the one before has yet to end.
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

const char kPassword[] = "tarn-T-pass-1";

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One client connection read reply by reply, as a browser reads a kept one.
class Connection {
 public:
  explicit Connection(int port) : fd_(tarntest::ConnectLoopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& raw) {
    return send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size());
  }
  // The next whole reply (status 0 when none came in time); closed() says
  // whether the server ended the connection after it.
  HttpResponse Next(int timeoutMs = 10000) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const HttpResponse head = tarntest::ParseHttpResponse(buffer_.substr(0, end + 4));
        auto length = head.headers.find("content-length");
        const size_t want = length == head.headers.end() ? 0 : static_cast<size_t>(atoll(length->second.c_str()));
        if (buffer_.size() >= end + 4 + want) {
          HttpResponse reply = tarntest::ParseHttpResponse(buffer_.substr(0, end + 4 + want));
          buffer_.erase(0, end + 4 + want);
          return reply;
        }
      }
      if (!ReadMore(deadline)) return HttpResponse();
    }
  }
  // Whether the server closes the connection within timeoutMs (with no
  // further bytes).
  bool ClosedWithin(int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    while (ReadMore(deadline)) {
    }
    return closed_ && buffer_.empty();
  }

 private:
  bool ReadMore(long long deadline) {
    if (closed_) return false;
    pollfd p = {fd_, POLLIN, 0};
    const long long left = deadline - NowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16384];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

std::string Get(const std::string& path, const std::string& extra = "", const std::string& version = "HTTP/1.1") {
  return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string ProbeRequest(const WebClient& client) {
  return tarntest::PostRequest("/webapi/entry", R"({"api":"TARN.Test.Probe","version":1,"method":"identity"})",
                               "application/json", {"Cookie: " + client.cookie, "X-Tarn-Token: " + client.token});
}

// Holds the processes given at the start of their exit, before they free
// anything or their end is seen by their parent, until the holder goes.
class ExitHold {
 public:
  explicit ExitHold(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0) held_.push_back(pid);
    }
  }
  ~ExitHold() {
    for (pid_t pid : held_) {
      if (!stopped(pid)) {
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
        int status = 0;
        waitpid(pid, &status, __WALL);
      }
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    }
  }
  size_t count() const { return held_.size(); }
  // How many have come to their exit within timeoutMs and are held there.
  size_t AtExitWithin(size_t want, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
      for (pid_t pid : held_) {
        int status = 0;
        if (stopped(pid) || waitpid(pid, &status, WNOHANG | __WALL) != pid) continue;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
          atExit_.push_back(pid);
        } else if (WIFSTOPPED(status)) {
          // Any other stop (a signal meant for it): on its way.
          ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        }
      }
      if (atExit_.size() >= want || NowMs() >= deadline) return atExit_.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  bool stopped(pid_t pid) const {
    for (pid_t at : atExit_) {
      if (at == pid) return true;
    }
    return false;
  }

  std::vector<pid_t> held_;
  std::vector<pid_t> atExit_;
};

class ServeKeepAlive : public ::testing::Test {
 protected:
  void StartHost(const std::string& mode, const std::string& extra) {
    const std::string config = tarntest::WriteTestConfig(
        dir_, "mode = " + mode + "\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR "\n" + extra);
    ASSERT_TRUE(host_.Start(config, {"TARN_LOG_FILE=" + log_})) << host_.Output();
  }
  void StartSingleUser(const std::string& extra = "") {
    StartHost("single-user", extra);
    client_ = WebClient(host_.port());
    ASSERT_EQ(client_.OpenLogin(host_.loginPath()).status, 200);
  }

  tarntest::TempDir dir_;
  std::string log_ = dir_ / "log";
  tarntest::ServeHost host_;
  WebClient client_{0};
};

TEST_F(ServeKeepAlive, PipelinedRequestsAreAnsweredInOrderEachByAProcessOfItsOwn) {
  StartSingleUser();
  Connection connection(host_.port());
  ASSERT_TRUE(connection.ok());
  // One write: the second and third requests arrive with the first.
  ASSERT_TRUE(connection.Send(Get("/no-such-file") + ProbeRequest(client_) + Get("/") + ProbeRequest(client_)));
  const HttpResponse missing = connection.Next();
  const HttpResponse first = connection.Next();
  const HttpResponse page = connection.Next();
  const HttpResponse second = connection.Next();
  EXPECT_EQ(missing.status, 404);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.json["data"].isMember("Pid")) << first.body;
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(first.json["data"]["Pid"], second.json["data"]["Pid"]) << "a request process serves one request";
  for (const HttpResponse& r : {missing, first, page, second}) EXPECT_EQ(r.headers.at("connection"), "keep-alive");
  // Still open for the next one.
  ASSERT_TRUE(connection.Send(Get("/")));
  EXPECT_EQ(connection.Next().status, 200);
}

TEST_F(ServeKeepAlive, ClosedWhenEitherSideSaysSoAtTheCapAndAfterARefusedRequest) {
  StartSingleUser("keepalive_requests = 3\n");
  struct Case {
    const char* name;
    std::vector<std::string> requests;    // sent one after the other
    std::vector<std::string> connection;  // the Connection header of each reply; the last closes
  };
  const std::vector<Case> cases = {
      {"the client's close", {Get("/"), Get("/", "Connection: close\r\n")}, {"keep-alive", "close"}},
      {"HTTP/1.0 closes by default", {Get("/", "", "HTTP/1.0")}, {"close"}},
      {"HTTP/1.0 asking to keep",
       {Get("/", "Connection: keep-alive\r\n", "HTTP/1.0"), Get("/", "Connection: close\r\n")},
       {"keep-alive", "close"}},
      {"the cap of requests", {Get("/"), Get("/"), Get("/")}, {"keep-alive", "keep-alive", "close"}},
      {"a malformed request",
       {Get("/"), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad header\r\n\r\n"},
       {"keep-alive", "close"}},
  };
  for (const Case& c : cases) {
    Connection connection(host_.port());
    ASSERT_TRUE(connection.ok());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      ASSERT_TRUE(connection.Send(c.requests[i])) << c.name;
      const HttpResponse r = connection.Next();
      ASSERT_NE(r.status, 0) << c.name << " #" << i;
      EXPECT_EQ(r.headers.at("connection"), c.connection[i]) << c.name << " #" << i;
    }
    EXPECT_TRUE(connection.ClosedWithin(3000)) << c.name;
  }
}

TEST_F(ServeKeepAlive, AnIdleConnectionIsClosedAfterTheTimeoutAndNotBefore) {
  StartSingleUser("keepalive_timeout = 0.5\n");
  Connection connection(host_.port());
  ASSERT_TRUE(connection.Send(Get("/")));
  ASSERT_EQ(connection.Next().status, 200);
  const long long start = NowMs();
  EXPECT_FALSE(connection.ClosedWithin(250));
  EXPECT_TRUE(connection.ClosedWithin(5000));
  EXPECT_GE(NowMs() - start, 450);
  // keepalive_timeout = 0: every reply closes.
  host_.Stop();
  StartSingleUser("keepalive_timeout = 0\n");
  Connection off(host_.port());
  ASSERT_TRUE(off.Send(Get("/")));
  EXPECT_EQ(off.Next().headers.at("connection"), "close");
  EXPECT_TRUE(off.ClosedWithin(3000));
}

// Kept connections between requests, and one slow client in the middle of
// its request, leave the one request process free for everyone else.
TEST_F(ServeKeepAlive, IdleAndSlowKeptConnectionsLeaveRoomForOthers) {
  StartSingleUser(
      "acceptors = 1\nmax_children = 2\nmax_per_address = 2\nkeepalive_timeout = 30\n"
      "header_timeout = 30\nread_timeout = 30\n");
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(new Connection(host_.port()));
    ASSERT_TRUE(idle.back()->Send(Get("/")));
    ASSERT_EQ(idle.back()->Next().status, 200) << i;
  }
  // One kept connection starts a request and stalls: it holds a process.
  ASSERT_TRUE(idle[0]->Send("GET / HTTP/1.1\r\nHost: 127.0.0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 1; i < 4; ++i) {
    const long long start = NowMs();
    ASSERT_TRUE(idle[static_cast<size_t>(i)]->Send(Get("/")));
    EXPECT_EQ(idle[static_cast<size_t>(i)]->Next(3000).status, 200) << i;
    EXPECT_LT(NowMs() - start, 2000) << i;
  }
  // The stalled one is served once the rest of it comes.
  ASSERT_TRUE(idle[0]->Send(".1\r\n\r\n"));
  EXPECT_EQ(idle[0]->Next().status, 200);
}

// The request process that holds a kept connection is killed while it reads:
// the connection closes, its address's count goes with it, and the host
// serves on.
// The request processes an acceptor runs now (not the one forked ahead).
std::vector<pid_t> RequestProcessesOf(pid_t acceptor) {
  std::vector<pid_t> running;
  for (pid_t pid : tarntest::ChildrenOf(acceptor)) {
    if (tarntest::ProcessName(pid) != "tarn-waiting") running.push_back(pid);
  }
  return running;
}

// Until the acceptor's request processes have ended: a reply is read before
// its process has exited, and the address's count is released at the exit.
bool AllRequestsEnded(pid_t acceptor) {
  for (int i = 0; i < 500; ++i) {
    if (RequestProcessesOf(acceptor).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ServeKeepAlive, ARequestProcessKilledMidConnectionClosesOnlyThatConnection) {
  // Kept connections wait longer than AllRequestsEnded does: a process held
  // for one would be seen.
  StartSingleUser(
      "acceptors = 1\nmax_children = 4\nmax_per_address = 2\nheader_timeout = 30\nread_timeout = 30\n"
      "keepalive_timeout = 30\n");
  const std::vector<pid_t> acceptors = host_.AcceptorsOnceStarted(1);
  ASSERT_EQ(acceptors.size(), 1u);
  ASSERT_TRUE(AllRequestsEnded(acceptors[0]));
  Connection victim(host_.port());
  ASSERT_TRUE(victim.Send(Get("/")));
  ASSERT_EQ(victim.Next().status, 200);
  // Kept connections hold no process between requests: once the first
  // reply's process has ended, the address has room again.
  EXPECT_TRUE(AllRequestsEnded(acceptors[0])) << "kept connections hold no process between requests";
  Connection other(host_.port());
  ASSERT_TRUE(other.Send(Get("/")));
  ASSERT_EQ(other.Next().status, 200);
  ASSERT_TRUE(AllRequestsEnded(acceptors[0]));
  ASSERT_TRUE(victim.Send("GET / HTTP/1.1\r\n"));
  pid_t serving = -1;
  for (int i = 0; i < 100 && serving < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (pid_t pid : RequestProcessesOf(acceptors[0])) serving = pid;
  }
  ASSERT_GT(serving, 0);
  ASSERT_EQ(kill(serving, SIGKILL), 0);
  EXPECT_TRUE(victim.ClosedWithin(3000));
  // The other kept connection goes on, and the address has room for it and
  // a new one at once: the killed request's count went with it.
  ASSERT_TRUE(AllRequestsEnded(acceptors[0]));
  Connection fresh(host_.port());
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(other.Send("Host: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(fresh.Send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(other.Next().status, 200);
  EXPECT_EQ(fresh.Next().status, 200);
}

// The request process of a kept connection hands it back once its reply is
// written: the next request is served while that process has yet to end.
TEST_F(ServeKeepAlive, TheNextRequestIsServedBeforeTheProcessOfTheOneBeforeEnds) {
  if (!tarntest::IsRoot()) GTEST_SKIP() << "needs root to hold another user's processes";
  StartSingleUser("acceptors = 1\n");
  const std::vector<pid_t> acceptors = host_.AcceptorsOnceStarted(1);
  ASSERT_EQ(acceptors.size(), 1u);
  std::vector<pid_t> waiting;
  for (int i = 0; i < 100 && waiting.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting.clear();
    for (pid_t pid : tarntest::ChildrenOf(acceptors[0])) {
      if (tarntest::ProcessName(pid) == "tarn-waiting") waiting.push_back(pid);
    }
  }
  ASSERT_FALSE(waiting.empty()) << "the next request's process waits before it comes";
  ExitHold hold(waiting);
  ASSERT_EQ(hold.count(), waiting.size());
  Connection connection(host_.port());
  ASSERT_TRUE(connection.Send(Get("/")));
  ASSERT_EQ(connection.Next().status, 200);
  ASSERT_EQ(hold.AtExitWithin(1, 5000), 1u) << "the first request's process ends";
  // Held at its exit, it has not ended: the connection is served on anyway.
  ASSERT_TRUE(connection.Send(Get("/")));
  const HttpResponse next = connection.Next(3000);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.headers.count("connection") ? next.headers.at("connection") : "", "keep-alive");
}

// Two sessions of two accounts on one connection: each request runs in a
// process of its own, switched to its session's account.
TEST_F(ServeKeepAlive, TwoAccountsOnOneConnectionNeverShareAProcess) {
  tarntest::TestUser alice, bob;
  if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kAlice, &alice) ||
      !tarntest::FindUser(tarntest::kBob, &bob)) {
    GTEST_SKIP() << "needs root and the test accounts";
  }
  ASSERT_TRUE(tarntest::SetTestPassword({alice.name, bob.name}));
  StartHost("system", tarntest::WriteOwnPamService(dir_.path()));
  WebClient asAlice(host_.port()), asBob(host_.port());
  ASSERT_EQ(asAlice.Login(alice.name, kPassword).status, 200);
  ASSERT_EQ(asBob.Login(bob.name, kPassword).status, 200);
  Connection connection(host_.port());
  // Alternating, pipelined and one by one.
  ASSERT_TRUE(connection.Send(ProbeRequest(asAlice) + ProbeRequest(asBob)));
  std::vector<HttpResponse> replies = {connection.Next(), connection.Next()};
  for (const WebClient* client : {&asBob, &asAlice}) {
    ASSERT_TRUE(connection.Send(ProbeRequest(*client)));
    replies.push_back(connection.Next());
  }
  const std::vector<uid_t> expected = {alice.uid, bob.uid, bob.uid, alice.uid};
  std::vector<std::string> pids;
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200) << i << replies[i].body;
    const std::string uids = replies[i].json["data"]["Uid"].asString();
    EXPECT_EQ(static_cast<uid_t>(atol(uids.c_str())), expected[i]) << i << ": " << uids;
    const std::string pid = replies[i].json["data"]["Pid"].asString();
    for (const std::string& earlier : pids) EXPECT_NE(pid, earlier) << "request " << i << " reused a process";
    pids.push_back(pid);
  }
}

}  // namespace
