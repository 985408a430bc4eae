// The parent of `serve` forks once per connection, and each fork copies its
// mappings: the libraries only login requests load (PAM) and those linked in
// from archives (nettle, libacl, SQLite) must never be mapped in it as
// libraries of their own, not even after it has served logins and queries;
// and it is shaped for forking.
#include <string>

#include "serve_harness.h"
#include "test_support.h"

namespace {

TEST(ServeParent, MapsNoLibraryThatOnlyRequestProcessesNeed) {
  tarntest::TempDir dir;
  const std::string config =
      tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\nmodule_dir = " TARN_MODULE_DIR "\n");
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
  Json::Value params;
  params["file"] = dir.path();
  ASSERT_EQ(client.Entry("TARN.Ondel.Property.Mtime", "get", params).status, 200);

  // PAM logins are tested in system mode (test_serve_system.cpp).
  const std::string files = host.MappedFiles();
  ASSERT_NE(files.find("libc.so"), std::string::npos) << "the maps were read: " << files;
  ASSERT_NE(files.find("TARN.Ondel.Property.so"), std::string::npos) << "the module is loaded before requests";
  EXPECT_NE(files.find("/memfd:tarn-relro"), std::string::npos) << "the parent was not shaped for forking:\n" << files;
  for (const char* library : {"libpam", "libaudit", "libcap-ng", "libnettle", "libacl", "libsqlite3"}) {
    EXPECT_EQ(files.find(library), std::string::npos) << library << " is mapped in the parent:\n" << files;
  }
}

}  // namespace
