// POSIX ACL calls and name lookups on real files, real mounts and the test
// accounts.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "scratch_mount.h"
#include "tarn/acl.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/real_names.h"
#include "test_support.h"

namespace {

// Checks the ACL and name calls by return value and, for many refusals, by the error QLIBCErrGet
// gives straight afterwards, before another call can replace it. PermissionTextParses runs a table
// of AceCase rows, in which result decides whether permission or error is compared. The file tests
// ask the same questions of a local file and of one on ramfs, then of an ACL entry from a child
// running as another account. The name tests share one buffer and vary the size they pass for it.
struct AceCase {
  int format;
  const char* text;
  int result;
  uint32_t permission;  // when it parses
  int error;            // when it does not
};

TEST(ACL, PermissionTextParses) {
  // Each letter sets its own bit, so "rwxo" gives 0xF, and a dash sets none. A repeated or unknown
  // letter spoils the whole text. Format 1 refuses even "o", which format 2 takes, and with a
  // different error.
  const AceCase cases[] = {
      {2, "o", 0, TARN_ACL_PERM_TAKE_OWNERSHIP, 0},
      {2, "rwxo", 0, 0xF, 0},
      {2, "r-x", 0, TARN_ACL_PERM_READ | TARN_ACL_PERM_EXECUTE, 0},
      {2, "", -1, 0, TARN_ERR_ACL_MALFORMED},
      {2, "oo", -1, 0, TARN_ERR_ACL_MALFORMED},
      {2, "rq", -1, 0, TARN_ERR_ACL_MALFORMED},
      {2, nullptr, -1, 0, TARN_ERR_ACL_MALFORMED},
      {1, "o", -1, 0, TARN_ERR_INVALID},
  };
  for (const AceCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    TarnACLEntry entry;
    // Non-zero filler: a tag of 0 afterwards shows that the parser wrote the field itself.
    memset(&entry, 0xAB, sizeof entry);
    EXPECT_EQ(TARNACLAceFromStr(c.format, c.text, &entry), c.result);
    if (c.result == 0) {
      EXPECT_EQ(entry.permission, c.permission);
      EXPECT_EQ(entry.tag, 0);
    } else {
      EXPECT_EQ(QLIBCErrGet(), c.error);
    }
  }
}

TEST(ACL, OwnerAndSupportOnALocalFile) {
  tarntest::TempDir dir;
  const std::string file = dir / "f";
  tarntest::WriteFile(file, "x");
  EXPECT_EQ(TARNACLIsSupport(file.c_str(), -1, 1), 1);
  TarnACLOwnerId owner{};
  ASSERT_EQ(TARNACLOwnerIdGet(file.c_str(), &owner), 0);
  EXPECT_EQ(owner.kind, TARN_ACL_OWNER_USER);
  EXPECT_EQ(owner.id, geteuid());
  EXPECT_EQ(TARNACLPermCheck(file.c_str(), TARN_ACL_PERM_TAKE_OWNERSHIP), 1) << "the owner may";

  EXPECT_LT(TARNACLOwnerIdGet((dir / "missing").c_str(), &owner), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_UNREACHABLE);
  // 0x100 lies outside the four bits of 0xF. A bad question is negative, whereas a plain refusal
  // is 0.
  EXPECT_LT(TARNACLPermCheck(file.c_str(), 0x100), 0) << "no such permission bit";
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_INVALID);
}

TEST(ACL, AFileSystemWithoutACLsRefusesTheACLCalls) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir dir;
  const std::string where = dir / "ramfs";
  tarntest::ScratchMount ramfs(where, "ramfs");
  if (!ramfs.mounted()) GTEST_SKIP() << "this machine refuses mounts";
  const std::string file = where + "/f";
  tarntest::WriteFile(file, "x");
  // Lack of support is an ordinary answer, 0, while the calls below fail. The ownership question
  // gets 1 on the local file above, so the file system makes the difference here.
  EXPECT_EQ(TARNACLIsSupport(file.c_str(), -1, 1), 0);
  TarnACLOwnerId owner{};
  EXPECT_LT(TARNACLOwnerIdGet(file.c_str(), &owner), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_ACL_UNSUPPORTED);
  EXPECT_LT(TARNACLPermCheck(file.c_str(), TARN_ACL_PERM_TAKE_OWNERSHIP), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_ACL_UNSUPPORTED);
}

// The kernel decides read, write and execute through the ACL: an entry that
// grants another user read is honoured, the mode bits alone would refuse it.
TEST(ACL, PermissionCheckHonoursACLEntriesForTheCallingIdentity) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  tarntest::TempDir dir;
  const std::string file = dir / "f";
  tarntest::WriteFile(file, "x", 0600);
  ASSERT_EQ(chown(file.c_str(), alice.uid, alice.gid), 0);
  const std::string entry = "user:" + bob.name + ":r--";
  // By default setfacl also recomputes the mask: from 0600 and r-- it becomes r--, so the new
  // entry takes effect although the group had no bits.
  ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m", entry, file}).exitCode, 0);

  struct Check {
    uint32_t permission;
    int result;
  };
  // The change of identity stays in the child, and the test process keeps its own. The answer
  // comes back as a number: 10 means that the identity could not be changed, 23 that the third
  // check refused with the wrong error.
  const int status = tarntest::InChild([&] {
    if (DornLibUGIDSet(nullptr, bob.name.c_str()) != 0) return 10;
    // A combined request needs every bit: read is granted and write is not, so asking for both
    // gives 0.
    const Check checks[] = {{TARN_ACL_PERM_READ, 1},
                            {TARN_ACL_PERM_WRITE, 0},
                            {TARN_ACL_PERM_READ | TARN_ACL_PERM_WRITE, 0},
                            {TARN_ACL_PERM_TAKE_OWNERSHIP, 0}};
    int index = 1;
    for (const Check& c : checks) {
      // Cleared each time, or TARN_ERR_ACCESS left by the second check could pass for the third
      // one's.
      TARN_ERROR_SET(TARN_ERR_NONE);
      const int r = TARNACLPermCheck(file.c_str(), c.permission);
      if (r != c.result) return index;
      if (r == 0 && QLIBCErrGet() != TARN_ERR_ACCESS) return 20 + index;
      ++index;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1-4: wrong answer for that check; 2x: a refusal without TARN_ERR_ACCESS";
}

TEST(Names, LookupsAreBoundedByTheCallersBuffer) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  const group* staffGroup = getgrnam(tarntest::kStaffGroup);
  ASSERT_NE(staffGroup, nullptr);
  // Copied at once, since getgrnam returns static storage that a later group lookup may overwrite.
  const gid_t staff = staffGroup->gr_gid;

  char name[64];
  ASSERT_EQ(TARNACLUserNameGetByUid(alice.uid, name, sizeof name), 0);
  EXPECT_STREQ(name, "tarn_t_alice");
  // The size includes the terminator: the name has 12 characters, so 13 is enough and 12 is
  // refused.
  EXPECT_EQ(TARNACLUserNameGetByUid(alice.uid, name, strlen("tarn_t_alice") + 1), 0) << "exactly fits";
  EXPECT_LT(TARNACLUserNameGetByUid(alice.uid, name, strlen("tarn_t_alice")), 0) << "one short: refused, not cut";
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_INVALID);
  EXPECT_LT(TARNACLUserNameGetByUid(4000000123u, name, sizeof name), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_NOT_FOUND);
  ASSERT_EQ(TARNACLGroupNameGetByGid(staff, name, sizeof name), 0);
  EXPECT_STREQ(name, tarntest::kStaffGroup);
  EXPECT_LT(TARNACLGroupNameGetByGid(4000000123u, name, sizeof name), 0);

  const std::pair<const char*, const char*> realNames[] = {
      {"tarn_t_alice", "Alice Liddell"}, {"tarn_t_bob", "tarn_t_bob"}, {"tarn_t_admin", "Ada Admin"}};
  for (const auto& r : realNames) {
    ASSERT_EQ(QLIBUserRealNameGet(r.first, name, sizeof name), 0) << r.first;
    EXPECT_STREQ(name, r.second);
  }
  EXPECT_LT(QLIBUserRealNameGet("Alice Liddell", name, sizeof name), 0) << "a real name is not an account";
  // Real names obey the buffer size too: 5 bytes cannot hold this account's 13 characters and the
  // terminator.
  EXPECT_LT(QLIBUserRealNameGet("tarn_t_alice", name, 5), 0);
  ASSERT_EQ(QLIBGroupRealNameGet(tarntest::kStaffGroup, name, sizeof name), 0);
  EXPECT_STREQ(name, tarntest::kStaffGroup);
  EXPECT_LT(QLIBGroupRealNameGet("tarn-no-such-group", name, sizeof name), 0);
}

}  // namespace
