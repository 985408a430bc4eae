// Who is an administrator: the one decision the host's identity of a request
// and the identity switch's capabilities both take.
#include <gtest/gtest.h>

#include "host_settings.h"
#include "tarn/conf.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

TEST(Administrator, TheStartingUserInSingleUserModeTheGroupInSystemMode) {
  TARN_REQUIRE_USER(admin, tarntest::kAdmin);
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  tarntest::TempDir dir;
  TarnConfSetPath(tarntest::WriteTestConfig(dir));  // administrators = the tests' group
  const std::string self = TarnProcessUserName();
  const struct {
    std::string user;
    HostMode mode;
    bool admin;
  } cases[] = {
      {self, HostMode::kSingleUser, true},
      {admin.name, HostMode::kSingleUser, false},
      {alice.name, HostMode::kSingleUser, false},
      {admin.name, HostMode::kSystem, true},
      {alice.name, HostMode::kSystem, false},
      {self, HostMode::kSystem, false},
      {"tarn_t_no_such_user", HostMode::kSystem, false},
  };
  for (const auto& c : cases) {
    const bool single = c.mode == HostMode::kSingleUser;
    EXPECT_EQ(IdentityFor(c.mode, c.user, "s-1").admin, c.admin) << c.user << (single ? " single-user" : " system");
    EXPECT_EQ(TarnIsAdministrator(c.user, single), c.admin) << c.user;
  }
}

}  // namespace
