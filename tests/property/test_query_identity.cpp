// The three "get" queries look at a path as the login user: behind a folder
// the user may not search, an existing and a missing file look the same, and
// an administrator, who may search every folder, sees the file.
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

TEST(GetQueries, FolderTheUserMayNotSearchHidesTheFile) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(admin, tarntest::kAdmin);
  tarntest::TempDir dir;
  const std::string config = tarntest::WriteTestConfig(dir);
  const std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  tarntest::WriteFile(locked + "/f", "x");

  const std::pair<const char*, int> queries[] = {
      {"TARN.Ondel.Property.Mtime", 401},
      {"TARN.Ondel.Property.CompressSize", 401},
      {"TARN.Ondel.Property.ACLOwner", 401},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.first);
    const tarntest::CallResult there =
        tarntest::Call(config, alice.name, {q.first, "1", "get", "file=" + locked + "/f"});
    const tarntest::CallResult gone =
        tarntest::Call(config, alice.name, {q.first, "1", "get", "file=" + locked + "/g"});
    EXPECT_EQ(there.out, "{\"success\":false,\"error\":{\"code\":" + std::to_string(q.second) + "}}\n");
    EXPECT_EQ(gone.out, there.out);
    const tarntest::CallResult seen =
        tarntest::Call(config, admin.name, {q.first, "1", "get", "file=" + locked + "/f"});
    EXPECT_EQ(seen.exitCode, 0) << seen.out;
  }
}

}  // namespace
