// The folder and item checks of "set" on real shares, as real users.
#include <sys/stat.h>
#include <unistd.h>

#include "ondel/folder_checks.h"
#include "recording_hooks.h"
#include "tarn/conf.h"
#include "test_support.h"

namespace {

using tarntest::RecordingHooks;

// Fixture that lays out a temporary tree with a share configuration over it, runs
// Ondel::FolderChecks on request folders and items as a chosen user, and gathers everything the
// run produced into one Outcome. The recording hooks belong to the fixture and not to a single
// run, so the error number and the stop test count carry over between Check calls of one test.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_USER(alice, tarntest::kAlice);
    const std::string r = dir_.path();
    // mkdir makes a single level, so a parent stands before its children in this list. docsX is
    // there because its name starts with the whole of docs, which a plain text prefix comparison
    // would take for a match.
    for (const char* folder :
         {"data", "data/docs", "data/docsX", "ro", "enc", "acl", "homes", "homes/tarn_t_alice", "remote", "outside"}) {
      mkdir((dir_ / folder).c_str(), 0755);
    }
    tarntest::WriteFile(dir_ / "data/docs/a", "");
    tarntest::WriteFile(dir_ / "remote/a b", "");
    // The link's own path lies inside share data while its target lies in no share, so only a
    // check that resolves the link can refuse it.
    symlink((r + "/outside").c_str(), (dir_ / "data/docs/escape").c_str());
    // The shares differ in the one property a test needs: data denies tarn_t_bob outright, ro
    // merely leaves him out, and homes has no access list. The vshare has a uri but also a local
    // path, which is where its items are looked up.
    TarnConfSetPath(tarntest::WriteTestConfig(dir_, "[share data]\npath = " + r +
                                                        "/data\nrw = tarn_t_alice\ndeny = tarn_t_bob\n"
                                                        "[share ro]\npath = " +
                                                        r +
                                                        "/ro\nrw = tarn_t_alice\nread_only = yes\n"
                                                        "[share enc]\npath = " +
                                                        r +
                                                        "/enc\nrw = tarn_t_alice\nencrypted = yes\n"
                                                        "[share acl]\npath = " +
                                                        r +
                                                        "/acl\nrw = tarn_t_alice\nacl = yes\n"
                                                        "[homes]\npath = " +
                                                        r +
                                                        "/homes\n"
                                                        "[vshare cloud]\npath = " +
                                                        r +
                                                        "/remote\nuri = dav://example.invalid\nrw = tarn_t_alice\n"));
  }

  // The files come back with the result because the checks rewrite virtual items in place. After a
  // refusal or a stop, infos may hold the folders handled so far.
  struct Outcome {
    bool passed;
    int error;
    Json::Value files;
    Json::Value work;
    std::vector<PathInfo> infos;
    std::vector<Ondel::CheckedItem> items;
  };

  // The folders and items are parallel lists: item i is checked against folder i.
  Outcome Check(const std::string& user, bool admin, const std::vector<std::string>& folders,
                const std::vector<std::string>& items) {
    Json::Value dirPaths(Json::arrayValue);
    Json::Value files(Json::arrayValue);
    for (const auto& f : folders) dirPaths.append(f);
    for (const auto& i : items) files.append(i);
    Outcome out;
    out.work = Json::Value();
    Ondel::FolderChecks checks(hooks_, {admin, user, "session"});
    out.passed = checks.Run(dirPaths, files, out.work, out.infos, out.items);
    // The number is read from the shared hooks, so a test that calls Check more than once zeroes
    // hooks_.error in between.
    out.error = hooks_.error;
    out.files = files;
    return out;
  }

  // Items in a request are real absolute paths, while folders have the form "/share/sub", so only
  // items go through here.
  std::string Real(const std::string& relative) { return dir_ / relative; }

  tarntest::TempDir dir_;
  RecordingHooks hooks_;
};

// 402 stands for an item or folder whose text does not fit the request, 407 for missing rights or
// a path that leaves the share, 1811 for something that does not exist and 446 for encryption,
// which holds for an administrator too. For example "/data/docs" against data/docsX agrees up to
// "docs", but the next character is "X" and not "/", giving 402. Virtual names are judged after
// decoding: "%2e%2e" is refused as "..", and "a%2Fb" because it would hold a "/".
TEST_F(Checks, RefusalsCarryTheirNumbers) {
  const struct {
    const char* label;
    const char* user;
    bool admin;
    std::string folder;
    std::string item;
    int error;
  } cases[] = {
      {"sibling whose name begins with the folder's", tarntest::kAlice, false, "/data/docs", Real("data/docsX"), 402},
      {"item outside the folder", tarntest::kAlice, false, "/data/docs", Real("outside"), 402},
      {"link that leaves the share", tarntest::kAlice, false, "/data/docs", Real("data/docs/escape"), 407},
      {"\"..\" in the item", tarntest::kAlice, false, "/data/docs", Real("data/docs/../../outside"), 407},
      {"missing item", tarntest::kAlice, false, "/data/docs", Real("data/docs/missing"), 1811},
      {"unknown share", tarntest::kAlice, false, "/nosuch", Real("data"), 1811},
      {"folder not of the request form", tarntest::kAlice, false, "data", Real("data"), 402},
      {"denied user", tarntest::kBob, false, "/data", Real("data/docs"), 407},
      {"user without rights", tarntest::kBob, false, "/ro", Real("ro"), 407},
      {"read-only share", tarntest::kAlice, false, "/ro", Real("ro"), 407},
      {"encrypted share", tarntest::kAlice, false, "/enc", Real("enc"), 446},
      {"encrypted share, administrator", tarntest::kAdmin, true, "/enc", Real("enc"), 446},
      {"virtual item without a name", tarntest::kAlice, false, "/cloud", "no-slash", 402},
      {"virtual name that decodes to \"..\"", tarntest::kAlice, false, "/cloud", "/cloud/%2e%2e", 402},
      {"virtual name with an encoded \"/\"", tarntest::kAlice, false, "/cloud", "/cloud/a%2Fb", 402},
      {"virtual name with a bad escape", tarntest::kAlice, false, "/cloud", "/cloud/bad%zz", 402},
      {"virtual item that is only its folder's \"/\"", tarntest::kAlice, false, "/cloud", "/cloud/", 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a case that set no number could pass on an equal one left by the case before
    // it.
    hooks_.error = 0;
    const Outcome out = Check(c.user, c.admin, {c.folder}, {c.item});
    EXPECT_FALSE(out.passed);
    EXPECT_EQ(out.error, c.error);
  }
}

// Besides the number, this refusal leaves an argument in the work value under "errno", which the
// other refusals here are not tested for.
TEST_F(Checks, AShareWithAnAccessControlListIsRefusedWithItsArgument) {
  const Outcome out = Check(tarntest::kAlice, false, {"/acl"}, {Real("acl")});
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(out.error, 447);
  EXPECT_EQ(out.work["errno"]["arg"].asString(), "ACL");
}

// Both folders lie in share data. Two entries in infos against a single stop test show that the
// second folder is recorded without repeating the share test.
TEST_F(Checks, TwoFoldersOfOneShareAreBothRecordedAndTheShareTestedOnce) {
  const Outcome out = Check(tarntest::kAlice, false, {"/data/docs", "/data"}, {Real("data/docs/a"), Real("data/docs")});
  EXPECT_TRUE(out.passed) << out.error;
  ASSERT_EQ(out.infos.size(), 2u);
  EXPECT_EQ(out.infos[0].shareName, "data");
  EXPECT_EQ(out.infos[1].requestPath, "/data");
  EXPECT_EQ(hooks_.stopTests, 1) << "the stop test belongs to the share test";
}

// What the change will act on is what was checked: the handle of the item,
// or of the target of its final link, with the name's own status beside it.
TEST_F(Checks, EachItemKeepsTheHandleItsCheckResolved) {
  // The target is relative to the link's own folder, so both items of this request lead to the
  // same inode.
  symlink("a", (dir_ / "data/docs/to-a").c_str());
  const Outcome out =
      Check(tarntest::kAlice, false, {"/data/docs", "/data/docs"}, {Real("data/docs/a"), Real("data/docs/to-a")});
  ASSERT_TRUE(out.passed) << out.error;
  ASSERT_EQ(out.items.size(), 2u);
  struct stat file {};
  ASSERT_EQ(lstat(Real("data/docs/a").c_str(), &file), 0);
  // fstat asks the open descriptor and not the path, so the match proves which file the handle
  // itself holds, for the plain item and for the link.
  for (const Ondel::CheckedItem& item : out.items) {
    struct stat held {};
    ASSERT_EQ(fstat(item.target.get(), &held), 0);
    EXPECT_EQ(held.st_ino, file.st_ino);
    EXPECT_EQ(item.resolved.st_ino, file.st_ino);
  }
  // The named status describes the directory entry without following it: regular for "a", a link
  // for "to-a", although resolved is the same file for both.
  EXPECT_TRUE(S_ISREG(out.items[0].named.st_mode));
  EXPECT_TRUE(S_ISLNK(out.items[1].named.st_mode)) << "a link item is changed like a file, never walked";
}

// The account and the paths are the same in both runs, so the flag alone decides: true passes,
// false ends in 407. That the flag does not lift a share's own restrictions is shown by the
// encrypted case of the refusal table.
TEST_F(Checks, AdministratorSkipsThePrivilegeCheckButNotTheShareTest) {
  // tarn_t_admin is in no access list of "data".
  EXPECT_TRUE(Check(tarntest::kAdmin, true, {"/data"}, {Real("data/docs")}).passed);
  hooks_.error = 0;
  EXPECT_FALSE(Check(tarntest::kAdmin, false, {"/data"}, {Real("data/docs")}).passed);
  EXPECT_EQ(hooks_.error, 407);
}

// The homes section grants tarn_t_alice nothing, so passing shows that no access list was asked.
// The folder is recorded under the request's name "home", not the section's "homes".
TEST_F(Checks, HomeFolderIsTestedAsTheHomesShareWithoutPrivilegeCheck) {
  const Outcome out = Check(tarntest::kAlice, false, {"/home"}, {Real("homes/tarn_t_alice")});
  EXPECT_TRUE(out.passed) << out.error;
  ASSERT_EQ(out.infos.size(), 1u);
  EXPECT_EQ(out.infos[0].shareName, "home");
}

// "/cloud/a%20b" is decoded and placed under the share's path, giving "remote/a b". The bare
// "/cloud" stands for the share's folder itself, whereas "/cloud/" is refused with 402.
TEST_F(Checks, VirtualItemsBecomeRealPaths) {
  const Outcome out = Check(tarntest::kAlice, false, {"/cloud", "/cloud"}, {"/cloud/a%20b", "/cloud"});
  EXPECT_TRUE(out.passed) << out.error;
  EXPECT_EQ(out.files[0].asString(), Real("remote/a b"));
  EXPECT_EQ(out.files[1].asString(), Real("remote"));
}

// The first folder is already recorded when the flag is seen, and "/ro", which would give 407, is
// never reached. A false result with number 0 is therefore how a stop differs from a refusal.
TEST_F(Checks, StopFlagEndsTheChecksAfterTheShareTestWithoutANumber) {
  hooks_.stopNow = true;
  const Outcome out = Check(tarntest::kAlice, false, {"/data/docs", "/ro"}, {Real("data/docs/a"), Real("ro")});
  EXPECT_FALSE(out.passed);
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.infos.size(), 1u);
}

}  // namespace
