// TARN.Ondel.ACL through `tarn-webapi call` on real files, real users and
// groups: what get answers and set does is compared with getfacl and setfacl
// on a twin of the same entry.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acl_call_fixture.h"
#include "own_accounts.h"
#include "test_support.h"

namespace {

using tarntest::Call;
using tarntest::CallResult;

using tarntest::OwnAccounts;
using tarntest::TestUser;

// Two shares name the same folder, one writable and one read-only for alice, so /docs/x and /ro/x
// reach one entry under different rights. Tests work on real files below docs() and ask through
// the share paths; SetUp must have filled alice_, admin_ and config_ before any of the helpers is
// used.
class AclModule : public tarntest::AclCallTest<::testing::Test> {
 protected:
  void SetUp() override {
    // A skip here also keeps the test's body from running. The lookup fills alice_, whose uid and
    // gid MakeAccountsAndDocs needs for its chown.
    if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kAlice, &alice_) ||
        !tarntest::FindUser(tarntest::kAdmin, &admin_)) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    // tarn_t_xacl1 and 2 for the first test, 3 and 4 for the second, ...
    // (not "tarn_t_a...": the account pickers' test asks for that prefix)
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The place in this list picks the accounts: SetRefusals is at index 3 and gets tarn_t_xacl7
    // and tarn_t_xacl8. A test that is not listed gets index 5, hence 11 and 12; two such tests
    // running at once would delete each other's accounts, so a new test needs its name here.
    const std::vector<std::string> tests = {"SetDoesWhatSetfaclDoes", "GetAnswersWhatGetfaclPrints",
                                            "EffectiveDecidesInTheKernelsOrder", "SetRefusals", "NoAclFileSystem"};
    const size_t index = static_cast<size_t>(std::find(tests.begin(), tests.end(), test) - tests.begin());
    MakeAccountsAndDocs("tarn_t_xacl" + std::to_string(2 * index + 1), "tarn_t_xacl" + std::to_string(2 * index + 2));
    // A failed ASSERT leaves only the function it stands in, so SetUp has to look for it and stop
    // by itself.
    if (HasFatalFailure()) return;
    // acl1_ may write in the share though it owns nothing there. That way SetRefusals sees the
    // refusal for a foreign owner (472) and not the share's own (407).
    config_ = tarntest::WriteTestConfig(dir_, "[share docs]\npath = " + docs() + "\nrw = tarn_t_alice, " + acl1_ +
                                                  "\n[share ro]\npath = " + docs() + "\nro = tarn_t_alice\n");
  }

  // Success becomes 0, so one comparison serves accepted and refused calls alike.
  static int Code(const CallResult& r) { return r.reply["success"].asBool() ? 0 : r.reply["error"]["code"].asInt(); }

  // getfacl's numeric form without its "# file" line.
  static std::string Getfacl(const std::string& path) {
    const tarntest::RunResult r = tarntest::Run({"/usr/bin/getfacl", "-n", "-p", path});
    // The first line names the path, which differs between twins; the rest can be compared as it
    // stands. Output without a newline is returned whole.
    const size_t end = r.out.find('\n');
    return end == std::string::npos ? r.out : r.out.substr(end + 1);
  }

  // An entry made twice, owned by alice, with the same mode.
  void MakeTwins(bool folder, mode_t mode, const std::string& a, const std::string& b) {
    for (const std::string& path : {a, b}) {
      if (folder) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0);
      } else {
        tarntest::WriteFile(path, "x", mode);
      }
      // The umask cuts the mode given at creation: under 077 a folder asked for with 0750 would
      // start as 0700. Setting it again makes both twins start from the exact mode.
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      // The test runs as root but "set" is called as alice, and changing an ACL takes the entry's
      // owner.
      ASSERT_EQ(chown(path.c_str(), alice_.uid, alice_.gid), 0);
    }
  }
};

// List parameters such as "modify" and "remove" are passed as the text of a JSON array.
std::string Entries(const std::vector<std::string>& list) { return tarntest::JsonArray(list); }

// Each case is one setfacl command and the same change through "set", on a
// file and on a folder, from a mode with and without execute bits, starting
// from an ACL that a first setfacl gave both twins.
TEST_F(AclModule, SetDoesWhatSetfaclDoes) {
  const std::string u1 = std::string("u:") + acl1_;
  const std::string u2 = std::string("u:") + acl2_;
  const std::string staff = std::string("g:") + tarntest::kStaffGroup;
  // In each row "setfacl" and "fields" must ask for the same change, though they may spell it
  // differently: the option -d on one side is the prefix "d:" on the other. In the row "-n keeps
  // the mask" the mask stays r--, so the new rwx entry is stored in full but grants only r--.
  const struct {
    const char* what;
    std::vector<std::string> start;  // setfacl -m before, on both (empty: none)
    std::vector<std::string> setfacl;
    std::vector<std::string> fields;
    // Only directories can have a default ACL, so rows that touch one leave the file out.
    bool foldersOnly;
  } cases[] = {
      {"-m a named user", {}, {"-m", u1 + ":rwX"}, {"modify=" + Entries({u1 + ":rwX"})}, false},
      {"-m two entries",
       {},
       {"-m", u1 + ":r," + staff + ":rw"},
       {"modify=" + Entries({u1 + ":r", staff + ":rw"})},
       false},
      {"-m with a mask given", {}, {"-m", u1 + ":rwx,m::r"}, {"modify=" + Entries({u1 + ":rwx", "m::r"})}, false},
      {"-m the base entries",
       {u1 + ":rw"},
       {"-m", "u::r,g::rwx,o::x"},
       {"modify=" + Entries({"u::r", "g::rwx", "o::x"})},
       false},
      {"-n keeps the mask",
       {u1 + ":r,m::r"},
       {"-n", "-m", u2 + ":rwx"},
       {"no_mask=true", "modify=" + Entries({u2 + ":rwx"})},
       false},
      {"-n without a mask", {}, {"-n", "-m", u2 + ":rwx"}, {"no_mask=true", "modify=" + Entries({u2 + ":rwx"})}, false},
      {"-x a named user", {u1 + ":rw," + u2 + ":r"}, {"-x", u1}, {"remove=" + Entries({u1})}, false},
      {"-x the last named entry", {u1 + ":rw"}, {"-x", u1}, {"remove=" + Entries({u1})}, false},
      {"-x one absent", {u1 + ":rw"}, {"-x", u2}, {"remove=" + Entries({u2})}, false},
      {"-b", {u1 + ":rwx," + staff + ":r,m::r"}, {"-b"}, {"remove_all=true"}, false},
      {"-b on a plain mode", {}, {"-b"}, {"remove_all=true"}, false},
      {"-d -m starts a default ACL", {}, {"-d", "-m", u1 + ":rX"}, {"modify=" + Entries({"d:" + u1 + ":rX"})}, true},
      {"-m access and default",
       {},
       {"-m", u1 + ":rw,d:" + staff + ":rwX,d:o::-"},
       {"modify=" + Entries({u1 + ":rw", "d:" + staff + ":rwX", "d:o::-"})},
       true},
      {"-k", {"d:" + u1 + ":rwx"}, {"-k"}, {"remove_default=true"}, true},
      {"-b takes the default too", {u1 + ":r,d:" + u1 + ":rwx"}, {"-b"}, {"remove_all=true"}, true},
      {"-d -x", {"d:" + u1 + ":rwx,d:" + u2 + ":r"}, {"-x", "d:" + u1}, {"remove=" + Entries({"d:" + u1})}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool folder : {false, true}) {
      if (c.foldersOnly && !folder) continue;
      // The two modes tell X apart from x: on a file, "rwX" gives rw- from 0640, where nobody may
      // execute, and rwx from 0750. On a folder X always counts as x.
      for (const mode_t mode : {static_cast<mode_t>(0640), static_cast<mode_t>(0750)}) {
        // The trace shows the mode in decimal: 0640 reads 416 and 0750 reads 488.
        SCOPED_TRACE(std::string(c.what) + (folder ? " on a folder" : " on a file") + " from " + std::to_string(mode));
        // The counter runs across all rows, so no name comes twice and mkdir never meets an
        // earlier folder. Eleven rows run four times and five rows twice, which gives e0 to e53.
        const std::string name = "e" + std::to_string(n++);
        const std::string ours = docs() + "/" + name;
        const std::string theirs = docs() + "/" + name + ".ref";
        MakeTwins(folder, mode, ours, theirs);
        for (const std::string& path : {ours, theirs}) {
          // Only the first string of "start" is read; several entries go into it separated by
          // commas. Both twins get it from setfacl, so the change under test is the only
          // difference between them.
          if (!c.start.empty()) {
            ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m", c.start[0], path}).exitCode, 0);
          }
        }
        std::vector<std::string> argv = {"/usr/bin/setfacl"};
        argv.insert(argv.end(), c.setfacl.begin(), c.setfacl.end());
        argv.push_back(theirs);
        // The reference has to succeed, or the comparison below would hold "set" against an
        // unchanged twin.
        ASSERT_EQ(tarntest::Run(argv).exitCode, 0);
        std::vector<std::string> fields = {"path=/docs/" + name};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        const CallResult r = Acl(tarntest::kAlice, "set", fields);
        ASSERT_EQ(Code(r), 0) << r.out;
        EXPECT_EQ(Getfacl(ours), Getfacl(theirs));
        // Once an ACL has a mask, the group bits of the mode show the mask and not the owning
        // group's entry, so a wrong mask shows up here too.
        EXPECT_EQ(tarntest::ModeOf(ours), tarntest::ModeOf(theirs));
      }
    }
  }
}

// getfacl's text of what "get" answered: the same lines, numeric ids.
std::string AsGetfacl(const Json::Value& data) {
  std::string text = "# owner: " + std::to_string(data["owner"]["id"].asUInt()) +
                     "\n# group: " + std::to_string(data["group"]["id"].asUInt()) + "\n";
  auto lines = [&](const Json::Value& entries, const std::string& prefix) {
    for (const Json::Value& e : entries) {
      const std::string tag = e["tag"].asString();
      // Every tag that begins with "user" or "group" prints under that short word, but only the
      // exact tags "user" and "group" carry an id. The owner's entry therefore becomes
      // "user::rw-", a named one "user:4000001:rw-"; other tags pass unchanged.
      const std::string kind = tag.rfind("user", 0) == 0 ? "user" : tag.rfind("group", 0) == 0 ? "group" : tag;
      const std::string who = (tag == "user" || tag == "group") ? std::to_string(e["id"].asUInt()) : "";
      text += prefix + kind + ":" + who + ":" + e["perm"].asString();
      if (e["masked"].asBool()) text += "\t#effective:" + e["effective"].asString();
      text += "\n";
    }
  };
  lines(data["access"], "");
  // An entry without a default ACL has an empty list here and adds no lines.
  lines(data["default"], "default:");
  return text + "\n";
}

// Random ACLs, written by setfacl, read back by "get" as getfacl prints them.
TEST_F(AclModule, GetAnswersWhatGetfaclPrints) {
  // The fixed seed gives the same ACLs on every run, so a failure can be repeated. An extra draw,
  // or a change to the lists, shifts all the specs after it.
  std::mt19937 random(20270103);
  // The loop appends a colon and the permissions, so "m:" becomes "m::r" and "u:" the owner's
  // "u::r". The two numeric ids need no account. A drawn mask can be narrower than the entries,
  // which is what brings out the "#effective" parts.
  const std::vector<std::string> who = {std::string("u:") + acl1_,
                                        std::string("u:") + acl2_,
                                        std::string("g:") + tarntest::kStaffGroup,
                                        "u:4000001",
                                        "g:4000002",
                                        "m:",
                                        "o:",
                                        "g:",
                                        "u:"};
  for (int i = 0; i < 24; ++i) {
    const bool folder = i % 2 == 1;
    const std::string name = "r" + std::to_string(i);
    const std::string path = docs() + "/" + name;
    // The modes go round 0640, 0641 and 0642; the execute bit of 0641 gives "rX" something to find
    // on a file. Only the first twin is used.
    MakeTwins(folder, 0640 + (i % 3), path, path + ".unused");
    std::string spec;
    for (int k = 0; k < 4; ++k) {
      const std::string& entry = who[random() % who.size()];
      // For a file the condition stops before the draw, so files take fewer random numbers than
      // folders.
      const std::string prefix = folder && random() % 2 == 0 ? "d:" : "";
      const char* perms[] = {"r", "rw", "rwx", "-", "x", "wx", "rX"};
      spec += (spec.empty() ? "" : ",") + prefix + entry + ":" + perms[random() % 7];
    }
    SCOPED_TRACE(spec);
    ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m", spec, path}).exitCode, 0);
    const CallResult r = Acl(tarntest::kAlice, "get", {"path=/docs/" + name});
    ASSERT_EQ(Code(r), 0) << r.out;
    EXPECT_EQ(AsGetfacl(r.reply["data"]), Getfacl(path));
    // The newline before "mask::" matters: it keeps "default:mask::" from matching, so a folder
    // with nothing but a default ACL does not count as extended.
    EXPECT_EQ(r.reply["data"]["extended"].asBool(), Getfacl(path).find("\nmask::") != std::string::npos);
  }
}

// Who may do what, and why, in the kernel's order; and a folder on the way
// that the account cannot search.
TEST_F(AclModule, EffectiveDecidesInTheKernelsOrder) {
  const std::string path = docs() + "/sub/plan";
  ASSERT_EQ(mkdir((docs() + "/sub").c_str(), 0755), 0);
  tarntest::WriteFile(path, "x", 0640);
  ASSERT_EQ(chown(path.c_str(), alice_.uid, alice_.gid), 0);
  // The mask is given, so setfacl does not compute one: r-- cuts acl1's rw- and the
  // administrators' rwx to r--, while the owner's rw- is not subject to it.
  ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m",
                           std::string("u:") + acl1_ + ":rw,m::r,g:" + tarntest::kAdminsGroup + ":rwx", path})
                .exitCode,
            0);
  // acl2 matches no entry and falls through to the others' bits of 0640, hence "---". Root gets no
  // x because the kernel lets it execute a file only where some execute bit is set, and here there
  // is none.
  const struct {
    std::vector<std::string> who;
    const char* effective;
    const char* decidedBy;
  } cases[] = {
      {{std::string("user=") + tarntest::kAlice}, "rw-", "owner"},
      {{std::string("user=") + acl1_}, "r--", "named_user"},
      {{std::string("user=") + tarntest::kAdmin}, "r--", "group"},
      {{std::string("user=") + acl2_}, "---", "other"},
      {{std::string("group=") + tarntest::kAdminsGroup}, "r--", "group"},
      {{"user=root"}, "rw-", "superuser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who[0]);
    std::vector<std::string> fields = {"path=/docs/sub/plan"};
    fields.insert(fields.end(), c.who.begin(), c.who.end());
    const CallResult r = Acl(tarntest::kAdmin, "effective", fields);
    ASSERT_EQ(Code(r), 0) << r.out;
    EXPECT_EQ(r.reply["data"]["effective"].asString(), c.effective);
    EXPECT_EQ(r.reply["data"]["decidedBy"].asString(), c.decidedBy);
    EXPECT_TRUE(r.reply["data"]["reachable"].asBool());
  }
  // Alice asks about herself; not about another account.
  EXPECT_EQ(Code(Acl(tarntest::kAlice, "effective", {"path=/docs/sub/plan", std::string("user=") + tarntest::kAlice})),
            0);
  EXPECT_EQ(Code(Acl(tarntest::kAlice, "effective", {"path=/docs/sub/plan", std::string("user=") + acl1_})), 473);
  // The folder belongs to root, so acl1 falls under "others" and loses the search right. The
  // question is still answered with success; only "reachable" turns false, and the blocked folder
  // is named by its share path.
  ASSERT_EQ(chmod((docs() + "/sub").c_str(), 0750), 0);
  const CallResult blocked = Acl(tarntest::kAdmin, "effective", {"path=/docs/sub/plan", std::string("user=") + acl1_});
  ASSERT_EQ(Code(blocked), 0) << blocked.out;
  EXPECT_FALSE(blocked.reply["data"]["reachable"].asBool());
  ASSERT_EQ(blocked.reply["data"]["blockedFolders"].size(), 1u) << blocked.out;
  EXPECT_EQ(blocked.reply["data"]["blockedFolders"][0]["path"].asString(), "/docs/sub");
}

// What "set" refuses, and that a refused change leaves the entry as it was.
TEST_F(AclModule, SetRefusals) {
  tarntest::WriteFile(docs() + "/file", "x", 0640);
  ASSERT_EQ(chown((docs() + "/file").c_str(), alice_.uid, alice_.gid), 0);
  // This file lies beside the shared folder and belongs to alice, so only the share's boundary can
  // refuse her, not ownership.
  tarntest::WriteFile(dir_ / "outside", "x", 0640);
  ASSERT_EQ(chown((dir_ / "outside").c_str(), alice_.uid, alice_.gid), 0);
  // The two links differ in where they lead: "link" stays inside the share and is refused as a
  // link (476), while "up" leads out of it and is refused like a path outside (407).
  ASSERT_EQ(symlink("file", (docs() + "/link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), (docs() + "/up").c_str()), 0);
  const std::string u1 = std::string("u:") + acl1_ + ":rw";
  // The code tells which check answered. /ro/file and /docs/file are the same file, owned by
  // alice, so in the read-only row the share's right alone makes the difference.
  const struct {
    const char* what;
    const char* user;
    std::vector<std::string> fields;
    int code;
  } cases[] = {
      {"another owner's entry", acl1_.c_str(), {"path=/docs/file", "modify=" + Entries({u1})}, 472},
      {"a read-only share", tarntest::kAlice, {"path=/ro/file", "modify=" + Entries({u1})}, 407},
      {"a default ACL on a file", tarntest::kAlice, {"path=/docs/file", "modify=" + Entries({"d:" + u1})}, 474},
      {"a base entry removed", tarntest::kAlice, {"path=/docs/file", "remove=" + Entries({"u:"})}, 475},
      {"a link", tarntest::kAlice, {"path=/docs/link", "modify=" + Entries({u1})}, 476},
      {"through a link out of the share", tarntest::kAlice, {"path=/docs/up/outside", "modify=" + Entries({u1})}, 407},
      {"..", tarntest::kAlice, {"path=/docs/..", "modify=" + Entries({u1})}, 407},
      {".. inside", tarntest::kAlice, {"path=/docs/../outside", "modify=" + Entries({u1})}, 407},
      {"an unknown user", tarntest::kAlice, {"path=/docs/file", "modify=" + Entries({"u:tarn_t_nosuch:r"})}, 416},
      {"a malformed entry", tarntest::kAlice, {"path=/docs/file", "modify=" + Entries({"u:x:rwq"})}, 120},
      {"no such entry", tarntest::kAlice, {"path=/docs/none", "modify=" + Entries({u1})}, 1811},
  };
  // Taken after the setup and before the first call. The rows share one file and it is compared
  // once, after the loop, so a mismatch there does not tell which row caused it.
  const std::string before = Getfacl(docs() + "/file");
  const std::string outsideBefore = Getfacl(dir_ / "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CallResult r = Acl(c.user, "set", c.fields);
    EXPECT_EQ(Code(r), c.code) << r.out;
  }
  EXPECT_EQ(Getfacl(docs() + "/file"), before);
  EXPECT_EQ(Getfacl(dir_ / "outside"), outsideBefore);
  // A NUL byte is refused by the checks.
  const CallResult nul =
      Call(config_, tarntest::kAlice, {"--json", "{\"path\":\"/docs/file\\u0000x\"}", "TARN.Ondel.ACL", "1", "get"});
  EXPECT_EQ(Code(nul), 120) << nul.out;
  // An administrator changes another owner's entry.
  EXPECT_EQ(Code(Acl(tarntest::kAdmin, "set", {"path=/docs/file", "modify=" + Entries({u1})})), 0);
  // The change that alice's refused calls asked for does alter getfacl's text when it is let
  // through, so the equality above can fail. This step has to stay after that comparison.
  EXPECT_NE(Getfacl(docs() + "/file"), before);
}

// A file system without ACLs answers as the ACL-owner query does.
TEST_F(AclModule, NoAclFileSystem) {
  const std::string mnt = docs() + "/ram";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a ramfs";
  // Written after the mount, which would hide a file created in the folder before it.
  tarntest::WriteFile(mnt + "/f", "x", 0644);
  // This replaces the configuration from SetUp: from here on only the share "ram" is configured.
  config_ = tarntest::WriteTestConfig(dir_, "[share ram]\npath = " + mnt + "\n");
  const CallResult ours = Acl(tarntest::kAdmin, "get", {"path=/ram/f"});
  // This call takes the real path in "file", while the ACL call takes the share path.
  const CallResult owner =
      Call(config_, tarntest::kAdmin, {"TARN.Ondel.Property.ACLOwner", "1", "get", "file=" + mnt + "/f"});
  // Both replies are already held, so the mount can go before they are checked; the folder could
  // not be removed while something is mounted on it.
  umount(mnt.c_str());
  EXPECT_EQ(Code(ours), 443) << ours.out;
  EXPECT_EQ(Code(owner), 443) << owner.out;
}

}  // namespace
