// The supervisor of `serve` forks its acceptors and each acceptor forks once
// per connection, and each fork copies its mappings: the libraries only
// login requests load (PAM) and those linked in from archives (nettle,
// libacl, SQLite) must never be mapped in either as libraries of their own,
// not even after they have served logins and queries.
#include <string>

#include "serve_harness.h"
#include "test_support.h"

namespace {

TEST(ServeParent, MapsNoLibraryThatOnlyRequestProcessesNeed) {
  tarntest::TempDir dir;
  const std::string config =
      tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\nacceptors = 2\nmodule_dir = " TARN_MODULE_DIR "\n");
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
  Json::Value params;
  params["file"] = dir.path();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(client.Entry("TARN.Ondel.Property.Mtime", "get", params).status, 200);

  std::vector<pid_t> forking = host.Acceptors();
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

}  // namespace
