// "TARN.Ondel.Property.ACLOwner" "get" end to end through `tarn-webapi call`,
// as the test accounts, on real files.
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_mount.h"
#include "test_support.h"

namespace {

using tarntest::Call;
using tarntest::CallResult;

// Each test makes its files as root, with a chosen owner and mode, then sends the same query as
// several accounts and compares the replies. The fixture's SetUp must find the accounts and write
// the configuration first, because every query passes both on. Replies are compared as raw text
// where the whole envelope matters, and as parsed fields where only some do.
const char kACLOwner[] = "TARN.Ondel.Property.ACLOwner";

class ACLOwnerQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts(
            {{tarntest::kAlice, &alice_}, {tarntest::kBob, &bob_}, {tarntest::kAdmin, &admin_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    config_ = tarntest::WriteTestConfig(dir_);
  }
  CallResult Owner(const std::string& user, const std::string& file) {
    return Call(config_, user, {kACLOwner, "1", "get", "file=" + file});
  }
  std::string FileOwnedBy(const std::string& name, uid_t uid, mode_t mode = 0644) {
    const std::string path = dir_ / name;
    tarntest::WriteFile(path, "x", mode);
    // A group of -1 leaves the group as it is, so only the owner changes. The check is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
    return path;
  }
  tarntest::TempDir dir_;
  std::string config_;
  tarntest::TestUser alice_, bob_, admin_;
};

TEST_F(ACLOwnerQuery, NamesTheOwnerByFullNameAndTellsWhoMayTakeOwnership) {
  // 0600: the owner's privilege does not depend on anyone reading the file.
  const std::string file = FileOwnedBy("alices", alice_.uid, 0600);
  const std::string owner = "\"name\":\"Alice Liddell\",\"type\":\"user\",\"value\":\"user:Alice Liddell\"";
  // Alice has the privilege as the owner, the administrator has it without owning the file, and
  // Bob is neither.
  const std::pair<std::string, const char*> cases[] = {
      {alice_.name, "true"}, {bob_.name, "false"}, {admin_.name, "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const CallResult r = Owner(c.first, file);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string("{\"success\":true,\"data\":{\"hasPrivilege\":") + c.second + "," + owner + "}}\n");
  }
}

TEST_F(ACLOwnerQuery, OwnerWithoutFullNameOrWithoutAccount) {
  const std::string bobs = FileOwnedBy("bobs", bob_.uid);
  const CallResult named = Owner(alice_.name, bobs);
  EXPECT_EQ(named.reply["data"]["name"], "tarn_t_bob") << named.out;
  EXPECT_EQ(named.reply["data"]["value"], "user:tarn_t_bob");
  EXPECT_EQ(named.reply["data"]["hasPrivilege"], false);

  // This uid fits an unsigned 32-bit number but not a signed one: a signed conversion would print
  // -294967173 instead of 4000000123.
  const std::string orphan = FileOwnedBy("orphan", 4000000123u);
  for (const std::string& user : {bob_.name, admin_.name}) {
    const CallResult r = Owner(user, orphan);
    EXPECT_EQ(r.reply["data"]["name"], "4000000123") << r.out;
    EXPECT_EQ(r.reply["data"]["type"], "user");
    EXPECT_EQ(r.reply["data"]["value"], "user:4000000123");
    EXPECT_EQ(r.reply["data"]["hasPrivilege"], user == admin_.name);
  }
}

// ramfs keeps no ACLs. The owner lookup is the ACL call that refuses it.
TEST_F(ACLOwnerQuery, FileSystemWithoutACLsGives443) {
  const std::string where = dir_ / "ramfs";
  tarntest::ScratchMount ramfs(where, "ramfs");
  if (!ramfs.mounted()) GTEST_SKIP() << "this machine refuses mounts";
  const std::string file = where + "/f";
  tarntest::WriteFile(file, "x");
  // Alice owns the file here, so neither ownership nor administrator rights turn the error into an
  // answer.
  ASSERT_EQ(chown(file.c_str(), alice_.uid, alice_.gid), 0);
  for (const std::string& user : {alice_.name, admin_.name}) {
    const CallResult r = Owner(user, file);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":443}}\n") << user;
  }
}

TEST_F(ACLOwnerQuery, PathsTheUserCannotReachGive401Alike) {
  const std::string locked = dir_ / "locked";
  // The folder belongs to root and has mode 0700, so Alice cannot get through it although the file
  // inside is her own.
  mkdir(locked.c_str(), 0700);
  const std::string hidden = FileOwnedBy("locked/f", alice_.uid);
  struct {
    std::string user;
    std::string file;
    int code;
  } cases[] = {
      {alice_.name, dir_ / "missing", 401},  // no such file
      {alice_.name, "", 401},
      {alice_.name, hidden, 401},  // a folder on the way she may not search
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CallResult r = Owner(c.user, c.file);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":" + std::to_string(c.code) + "}}\n");
  }
  // The same path answers for the administrator, which shows that the file exists and that Alice's
  // 401 came from the folder on the way.
  EXPECT_EQ(Owner(admin_.name, hidden).reply["data"]["name"], "Alice Liddell") << "administrators may search";
}

}  // namespace
