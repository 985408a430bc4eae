// The supervisor of `serve` forks its acceptors and each acceptor forks once
// per request, ahead of it (within its share of max_children), and each fork
// copies its mappings: the libraries only
// login requests load (PAM) and those linked in from archives (nettle,
// libacl, SQLite) must never be mapped in either as libraries of their own,
// not even after they have served logins and queries. And each request
// process finds every symbol bound: resolving one lazily after each fork
// would read the libraries' symbol tables and copy pages anew every time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "serve_harness.h"
#include "test_support.h"

namespace {

std::string SingleUserConfig(const tarntest::TempDir& dir, int acceptors) {
  return tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\nacceptors = " + std::to_string(acceptors) +
                                            "\nmodule_dir = " TARN_MODULE_DIR "\n");
}

TEST(ServeParent, MapsNoLibraryThatOnlyRequestProcessesNeed) {
  tarntest::TempDir dir;
  const std::string config = SingleUserConfig(dir, 2);
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
  Json::Value params;
  params["file"] = dir.path();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(client.Entry("TARN.Ondel.Property.Mtime", "get", params).status, 200);

  std::vector<pid_t> forking = host.AcceptorsOnceStarted(2);
  forking.push_back(host.pid());
  ASSERT_EQ(forking.size(), 3u) << "the supervisor and its two acceptors";
  // PAM logins are tested in system mode (test_serve_system.cpp).
  for (pid_t pid : forking) {
    SCOPED_TRACE("process " + std::to_string(pid));
    const std::string files = tarntest::ServeHost::MappedFiles(pid);
    ASSERT_NE(files.find("libc.so"), std::string::npos) << "the maps were read: " << files;
    ASSERT_NE(files.find("TARN.Ondel.Property.so"), std::string::npos) << "the module is loaded before requests";
    for (const char* library : {"libpam", "libaudit", "libcap-ng", "libnettle", "libacl", "libsqlite3"}) {
      EXPECT_EQ(files.find(library), std::string::npos) << library << " is mapped:\n" << files;
    }
  }
}

// Each acceptor keeps request processes forked ahead for the next requests,
// as many as wait (four) but never beyond its share of max_children, and
// forks the next one after handing one a request.
TEST(ServeParent, AnAcceptorKeepsProcessesWaitingWithinItsShare) {
  struct Case {
    int maxChildren;
    size_t waiting;
  };
  for (const Case& c : {Case{64, 4}, Case{3, 3}, Case{1, 1}}) {
    SCOPED_TRACE("max_children = " + std::to_string(c.maxChildren));
    tarntest::TempDir dir;
    const std::string config = tarntest::WriteTestConfig(
        dir, "mode = single-user\nport = 0\nacceptors = 1\nmax_children = " + std::to_string(c.maxChildren) +
                 "\nmodule_dir = " TARN_MODULE_DIR "\n");
    tarntest::ServeHost host;
    ASSERT_TRUE(host.Start(config)) << host.Output();
    const std::vector<pid_t> acceptors = host.AcceptorsOnceStarted(1);
    ASSERT_EQ(acceptors.size(), 1u);
    auto waiting = [&] {
      std::vector<pid_t> pids;
      for (pid_t pid : tarntest::ChildrenOf(acceptors[0])) {
        if (tarntest::ProcessName(pid) == "tarn-waiting") pids.push_back(pid);
      }
      return pids;
    };
    auto settled = [&] {
      std::vector<pid_t> pids = waiting();
      for (int i = 0; i < 100 && pids.size() < c.waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids = waiting();
      }
      // None beyond: a while longer shows no more.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return waiting();
    };
    const std::vector<pid_t> first = settled();
    EXPECT_EQ(first.size(), c.waiting);
    tarntest::WebClient client(host.port());
    ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
    const std::vector<pid_t> after = settled();
    EXPECT_EQ(after.size(), c.waiting) << "the one that served is replaced";
    size_t kept = 0;
    for (pid_t pid : after) kept += std::count(first.begin(), first.end(), pid);
    EXPECT_EQ(kept, c.waiting - 1) << "the request went to one that waited";
  }
}

// The loader's account of each symbol it binds (LD_DEBUG=bindings), one
// line each, from the host's process and every process it forks.
size_t BindingLines(const std::string& path) {
  const std::string text = tarntest::ReadFile(path);
  size_t lines = 0;
  for (size_t at = text.find("binding file "); at != std::string::npos; at = text.find("binding file ", at + 1)) {
    ++lines;
  }
  return lines;
}

TEST(ServeParent, RequestProcessesFindEverySymbolBound) {
  tarntest::TempDir dir;
  const std::string config = SingleUserConfig(dir, 2);
  const std::string debug = dir.path() + "/bindings";
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config, {"LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + debug})) << host.Output();
  const std::string file = debug + "." + std::to_string(host.pid());
  const size_t atStart = BindingLines(file);
  ASSERT_GT(atStart, 100u) << "the loader reported what it bound at start";

  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
  Json::Value params;
  params["file"] = dir.path();
  ASSERT_EQ(client.Entry("TARN.Ondel.Property.Mtime", "get", params).status, 200);
  params["file"] = dir.path() + "/missing";
  client.Entry("TARN.Ondel.Property.Mtime", "get", params);
  ASSERT_EQ(client.Entry("TARN.Ondel.List", "shares").status, 200);
  // A request process may still be writing after its reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(BindingLines(file), atStart) << "request processes bound symbols themselves:\n"
                                         << tarntest::ReadFile(file).substr(0, 4000);
}

// How often the process has gone to sleep and been woken since it started.
long long Wakeups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(ServeParent, AConnectionWakesOneAcceptorNotAll) {
  tarntest::TempDir dir;
  const std::string config = SingleUserConfig(dir, 6);
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
  const std::vector<pid_t> acceptors = host.AcceptorsOnceStarted(6);
  ASSERT_EQ(acceptors.size(), 6u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto total = [&] {
    long long sum = 0;
    for (pid_t pid : acceptors) sum += Wakeups(pid);
    return sum;
  };
  const long long before = total();
  const int requests = 30;
  Json::Value params;
  params["file"] = dir.path();
  for (int i = 0; i < requests; ++i) ASSERT_EQ(client.Entry("TARN.Ondel.Property.Mtime", "get", params).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The one that accepts wakes for the connection and for its request
  // process's end; waking all six for every connection would be seven.
  EXPECT_LT(total() - before, 4 * requests);
}

}  // namespace
