// Who may write in a share, the one rule of "set", "undo" and the lists,
// and a share's state, on a real configuration:
//
//   data   rw alice, ro @tarn_t_staff and admin, deny bob
//   data2  read-only, encrypted, acl
#include <sys/stat.h>

#include "ondel/module_errors.h"
#include "ondel/share_access.h"
#include "tarn/conf.h"
#include "tarn/share.h"
#include "test_support.h"

namespace {

using Ondel::SharePrivilege;

// Checks who may read or write a share, and the state flags a share carries. The privilege rule is
// tested first as a plain function of an administrator flag, a level and flags, with no
// configuration behind it. The fixture's tests then go through lookups by folder or share name:
// SetUp makes the folders, writes a configuration that names them and hands its path to
// TarnConfSetPath, which has to happen before the first lookup.
class ShareAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = dir_.path();
    for (const char* folder : {"data", "data2", "homes"}) mkdir((dir_ / folder).c_str(), 0755);
    TarnConfSetPath(tarntest::WriteTestConfig(
        dir_, "[share data]\npath = " + r +
                  "/data\nrw = tarn_t_alice\nro = @tarn_t_staff, tarn_t_admin\ndeny = tarn_t_bob\n\n"
                  "[share data2]\npath = " +
                  r + "/data2\nread_only = yes\nencrypted = yes\nacl = yes\n\n[homes]\npath = " + r + "/homes\n"));
  }
  tarntest::TempDir dir_;
};

// Level 2 gives read-write, 1 read-only and 0 nothing. The denied flag turns levels 2 and 1 alike
// into none, but an administrator at level 0 with that flag still gets read-write, so the
// administrator question comes before the other two.
TEST(SharePrivilegeRule, DenyOverridesTheListsAndAdministratorsMayDoEverything) {
  const struct {
    bool admin;
    int level;
    int flags;
    SharePrivilege expected;
  } cases[] = {
      {false, 2, 0, SharePrivilege::kReadWrite},
      {false, 1, 0, SharePrivilege::kReadOnly},
      {false, 0, 0, SharePrivilege::kNone},
      {false, 2, TARN_PRIVILEGE_DENIED, SharePrivilege::kNone},
      {false, 1, TARN_PRIVILEGE_DENIED, SharePrivilege::kNone},
      {true, 0, TARN_PRIVILEGE_DENIED, SharePrivilege::kReadWrite},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ondel::PrivilegeOf(c.admin, c.level, c.flags), c.expected) << c.admin << " " << c.level << " " << c.flags;
  }
}

TEST_F(ShareAccess, EachAskerGetsTheRuleOrTheModuleError) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  const struct {
    const char* user;
    bool admin;
    const char* folder;
    bool home;
    int error;
    SharePrivilege privilege;
  } cases[] = {
      {tarntest::kAlice, false, "/data/x", false, 0, SharePrivilege::kReadWrite},
      {tarntest::kAdmin, false, "/data", false, 0, SharePrivilege::kReadOnly},
      {tarntest::kBob, false, "/data", false, 0, SharePrivilege::kNone},
      {tarntest::kBob, true, "/data", false, 0, SharePrivilege::kReadWrite},
      // The folder's record said it is the user's own home folder: no
      // lookup, whatever the lists of a share of that name say.
      {tarntest::kBob, false, "/data", true, 0, SharePrivilege::kReadWrite},
      {tarntest::kAlice, false, "/nosuch", false, Ondel::kErrorNoSuchEntry, SharePrivilege::kNone},
      {"tarn-no-such-account", false, "/data", false, Ondel::kErrorNoSuchUser, SharePrivilege::kNone},
  };
  // The administrator's account asks with admin false and so gets only its place on the ro list.
  // On an error the privilege stays kNone.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.folder);
    const Ondel::SharePrivilegeAnswer answer = Ondel::AskSharePrivilege({c.user, "s", c.admin}, c.folder, c.home);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.privilege, c.privilege);
  }
}

TEST_F(ShareAccess, StateIsReadFromTheRecordAndAMissingShareHasNone) {
  Ondel::ShareState state;
  ASSERT_TRUE(Ondel::ReadShareState("data2", &state));
  EXPECT_TRUE(state.encrypted && state.readOnly && state.acl);
  // The same object still holds the three true values of data2, so this read must overwrite each
  // of them.
  ASSERT_TRUE(Ondel::ReadShareState(Ondel::ShareRecordName("home"), &state));
  EXPECT_FALSE(state.encrypted || state.readOnly || state.acl);
  EXPECT_FALSE(Ondel::ReadShareState("nosuch", &state));
}

}  // namespace
