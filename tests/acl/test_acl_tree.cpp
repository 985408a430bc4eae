// TARN.Ondel.ACL "set" with "recursive" through `tarn-webapi call`, on random
// trees with random ACLs: what it does equals what `setfacl -R` does to a
// copy of the same tree, at one worker and at eight; and the rules of the
// walk (other owners' entries, hard links, links, mounts, the preview).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acl_call_fixture.h"
#include "link_swaps.h"
#include "own_accounts.h"
#include "test_support.h"

namespace {

using tarntest::CallResult;
using tarntest::OwnAccounts;
using tarntest::TestUser;

std::string Entries(const std::vector<std::string>& list) { return tarntest::JsonArray(list); }

class AclTree : public tarntest::AclCallTest<::testing::TestWithParam<int>> {
 protected:
  void SetUp() override {
    if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kAlice, &alice_) ||
        !tarntest::FindUser(tarntest::kBob, &bob_) || !tarntest::FindUser(tarntest::kAdmin, &admin_)) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    // Accounts of this test process alone: ctest runs the tests at once,
    // each in a process of its own (a hash of the test's name had given two
    // tests the same accounts). Not "tarn_t_a...": the account pickers' test
    // asks for that prefix.
    const std::string tag = std::to_string(getpid());
    MakeAccountsAndDocs("tarn_t_xaclr" + tag + "a", "tarn_t_xaclr" + tag + "b");
    if (HasFatalFailure()) return;
    config_ = tarntest::WriteTestConfig(dir_, "walk_workers = " + std::to_string(GetParam()) +
                                                  "\n[share docs]\npath = " + docs() + "\nrw = tarn_t_alice\n");
  }

  // A tree change started and followed to its end: its final "data".
  Json::Value SetTree(const std::string& user, const std::string& path, std::vector<std::string> fields) {
    fields.push_back("path=" + path);
    fields.push_back("recursive=true");
    return Follow(user, Acl(user, "set", fields));
  }
  Json::Value Follow(const std::string& user, const CallResult& started) {
    EXPECT_EQ(started.reply["data"]["running"], 1) << started.out;
    const std::string id = started.reply["data"]["taskid"].asString();
    for (int poll = 0; poll < 4000 && !id.empty(); ++poll) {
      const CallResult r = Acl(user, "status", {"taskid=" + id});
      if (r.reply["data"]["finished"].asBool()) return r.reply["data"]["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the task did not finish: " << started.out;
    return Json::Value();
  }

  // getfacl's numeric form of the whole tree, its root's path taken out.
  static std::string GetfaclTree(const std::string& root) {
    std::string text = tarntest::Run({"/usr/bin/getfacl", "-R", "-n", "-p", root}).out;
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
      text.replace(at, root.size(), "");
    return text;
  }

  // A random tree of alice's, its entries with random modes and ACLs.
  void MakeRandomTree(const std::string& root, unsigned seed) {
    std::mt19937 random(seed);
    const mode_t fileModes[] = {0644, 0600, 0755, 0640, 0700, 0604};
    const mode_t folderModes[] = {0755, 0700, 0750, 0775};
    const std::vector<std::string> specs = {"u:" + acl1_ + ":rw",
                                            "u:" + acl2_ + ":x",
                                            std::string("g:") + tarntest::kStaffGroup + ":r",
                                            "m::rx",
                                            "u:" + acl1_ + ":r",
                                            "o::-"};
    std::vector<std::pair<std::string, int>> folders = {{root, 0}};
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (size_t i = 0; i < folders.size(); ++i) {
      const std::string folder = folders[i].first;
      const int depth = folders[i].second;
      const int files = static_cast<int>(random() % 5);
      const int subfolders = depth < 3 ? static_cast<int>(random() % 3) : 0;
      for (int f = 0; f < files; ++f) {
        const std::string path = folder + "/f" + std::to_string(f);
        tarntest::WriteFile(path, "x", fileModes[random() % 6]);
      }
      for (int s = 0; s < subfolders; ++s) {
        const std::string path = folder + "/d" + std::to_string(s);
        ASSERT_EQ(mkdir(path.c_str(), folderModes[random() % 4]), 0);
        folders.push_back({path, depth + 1});
      }
    }
    std::vector<std::string> all;
    for (const auto& folder : folders) {
      all.push_back(folder.first);
      if (random() % 2 == 0) {
        const std::string spec = "d:" + specs[random() % 4];
        ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m", spec, folder.first}).exitCode, 0);
      }
    }
    tarntest::RunResult files = tarntest::Run({"/usr/bin/find", root, "-type", "f"});
    for (size_t at = 0, end; (end = files.out.find('\n', at)) != std::string::npos; at = end + 1) {
      all.push_back(files.out.substr(at, end - at));
    }
    for (const std::string& path : all) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      const mode_t mode = S_ISDIR(st.st_mode) ? folderModes[random() % 4] : fileModes[random() % 6];
      ASSERT_EQ(chmod(path.c_str(), path == root ? 0755 : mode), 0);
      if (random() % 2 == 0) {
        const std::string spec = specs[random() % specs.size()];
        ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m", spec, path}).exitCode, 0) << spec;
      }
      ASSERT_EQ(chown(path.c_str(), alice_.uid, alice_.gid), 0);
    }
  }

  TestUser bob_;
};

// Each case is one `setfacl -R` and the same change through "set", each on a
// random tree and its copy.
TEST_P(AclTree, SetOverATreeDoesWhatSetfaclDashRDoes) {
  const std::string u1 = "u:" + acl1_;
  const std::string u2 = "u:" + acl2_;
  const struct {
    const char* what;
    std::vector<std::string> setfacl;
    std::vector<std::string> fields;
  } cases[] = {
      {"-m rwX", {"-m", u1 + ":rwX"}, {"modify=" + Entries({u1 + ":rwX"})}},
      {"-x", {"-x", u2}, {"remove=" + Entries({u2})}},
      {"-b", {"-b"}, {"remove_all=true"}},
      {"-k", {"-k"}, {"remove_default=true"}},
      {"-d -m", {"-d", "-m", u1 + ":rX"}, {"modify=" + Entries({"d:" + u1 + ":rX"})}},
      {"-n -m", {"-n", "-m", u2 + ":rwx"}, {"no_mask=true", "modify=" + Entries({u2 + ":rwx"})}},
      {"-m and -x", {"-x", u1, "-m", u2 + ":r"}, {"remove=" + Entries({u1}), "modify=" + Entries({u2 + ":r"})}},
  };
  unsigned seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ours = docs() + "/ours" + std::to_string(seed);
    const std::string theirs = docs() + "/theirs" + std::to_string(seed);
    MakeRandomTree(ours, seed++);
    ASSERT_EQ(tarntest::Run({"/bin/cp", "-a", ours, theirs}).exitCode, 0);
    ASSERT_EQ(GetfaclTree(ours), GetfaclTree(theirs));
    std::vector<std::string> argv = {"/usr/bin/setfacl", "-R"};
    argv.insert(argv.end(), c.setfacl.begin(), c.setfacl.end());
    argv.push_back(theirs);
    tarntest::Run(argv);  // -d reports each file it cannot give a default ACL
    const Json::Value data = SetTree(tarntest::kAlice, "/docs/ours" + std::to_string(seed - 1), c.fields);
    EXPECT_EQ(data["result"], "success") << data;
    EXPECT_EQ(data["summary"]["failed"], 0) << data;
    EXPECT_EQ(GetfaclTree(ours), GetfaclTree(theirs));
  }
}

// A user who is not an administrator changes only their own entries; the
// others' are counted as skipped and left as they were. An administrator's
// change reaches them too.
TEST_P(AclTree, OthersEntriesAreTheirsUnlessAnAdministratorActs) {
  const std::string top = docs() + "/team";
  ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
  ASSERT_EQ(chown(top.c_str(), alice_.uid, alice_.gid), 0);
  for (const char* name : {"a", "b"}) tarntest::WriteFile(top + "/" + name, "x", 0644);
  ASSERT_EQ(chown((top + "/a").c_str(), alice_.uid, alice_.gid), 0);
  ASSERT_EQ(chown((top + "/b").c_str(), bob_.uid, bob_.gid), 0);
  const std::string bobsBefore = GetfaclTree(top + "/b");

  const std::string spec = "modify=" + Entries({"u:" + acl1_ + ":r"});
  Json::Value data = SetTree(tarntest::kAlice, "/docs/team", {spec});
  EXPECT_EQ(data["summary"]["changed"], 2) << data;  // the folder and alice's file
  EXPECT_EQ(data["summary"]["skipped"], 1) << data;
  EXPECT_EQ(GetfaclTree(top + "/b"), bobsBefore);
  TestUser acl1;
  ASSERT_TRUE(tarntest::FindUser(acl1_, &acl1));
  EXPECT_NE(GetfaclTree(top + "/a").find("user:" + std::to_string(acl1.uid) + ":r--"), std::string::npos);

  data = SetTree(tarntest::kAdmin, "/docs/team", {spec});
  EXPECT_EQ(data["summary"]["changed"], 1) << data;
  EXPECT_EQ(data["summary"]["unchanged"], 2) << data;
  EXPECT_NE(GetfaclTree(top + "/b"), bobsBefore);
}

// The preview counts what the change would do and writes nothing; the
// change then does exactly that.
TEST_P(AclTree, PreviewCountsWhatTheChangeThenDoes) {
  const std::string top = docs() + "/tree";
  MakeRandomTree(top, 99);
  const std::string before = GetfaclTree(top);
  const std::string spec = "modify=" + Entries({"u:" + acl1_ + ":rwX"});
  const Json::Value preview = SetTree(tarntest::kAlice, "/docs/tree", {spec, "preview=true", "count_total=true"});
  EXPECT_EQ(preview["result"], "success") << preview;
  EXPECT_EQ(GetfaclTree(top), before) << "a preview writes nothing";
  const Json::Value data = SetTree(tarntest::kAlice, "/docs/tree", {spec});
  EXPECT_EQ(preview["preview"]["files"].asInt() + preview["preview"]["folders"].asInt(),
            data["summary"]["changed"].asInt())
      << preview << data;
  EXPECT_EQ(preview["preview"]["unchanged"], data["summary"]["unchanged"]) << preview << data;
  EXPECT_GT(data["summary"]["changed"].asInt(), 0) << data;
}

// The walk's rules for an administrator: a link is neither followed nor
// changed, a file with other hard links is left (they may lie outside the
// share), a mount inside the tree is not entered.
TEST_P(AclTree, LinksHardLinksAndMountsAreLeftAlone) {
  const std::string top = docs() + "/walk";
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  tarntest::WriteFile(outside, "x", 0644);
  tarntest::WriteFile(top + "/plain", "x", 0644);
  ASSERT_EQ(symlink(outside.c_str(), (top + "/link").c_str()), 0);
  ASSERT_EQ(link(outside.c_str(), (top + "/hard").c_str()), 0);
  ASSERT_EQ(mkdir((top + "/mnt").c_str(), 0755), 0);
  const bool mounted = mount("tmpfs", (top + "/mnt").c_str(), "tmpfs", 0, "mode=0755") == 0;
  if (mounted) tarntest::WriteFile(top + "/mnt/inside", "x", 0644);
  for (const char* name : {"", "/plain", "/mnt", "/mnt/inside"}) {
    lchown((top + name).c_str(), alice_.uid, alice_.gid);
  }
  ASSERT_EQ(chown(outside.c_str(), alice_.uid, alice_.gid), 0);
  const std::string outsideBefore = GetfaclTree(outside);
  const std::string insideBefore = mounted ? GetfaclTree(top + "/mnt/inside") : "";

  const Json::Value data = SetTree(tarntest::kAdmin, "/docs/walk", {"modify=" + Entries({"u:" + acl1_ + ":rw"})});
  EXPECT_NE(GetfaclTree(top + "/plain").find(std::string("user:")), std::string::npos);
  EXPECT_EQ(GetfaclTree(outside), outsideBefore) << "neither the link's target nor the hard-linked file" << data;
  if (mounted) {
    EXPECT_EQ(GetfaclTree(top + "/mnt/inside"), insideBefore) << data;
    umount((top + "/mnt").c_str());
  }
  EXPECT_EQ(data["summary"]["hardLinks"], 1) << data;
  EXPECT_EQ(data["summary"]["skipped"].asInt(), mounted ? 3 : 2) << data;
}

// Undo gives back what getfacl printed before, exactly, on a random tree
// with random ACLs; an entry changed since is left as it is now and listed;
// a change is undone once.
TEST_P(AclTree, UndoGivesBackWhatGetfaclPrintedBefore) {
  const std::string top = docs() + "/undo";
  MakeRandomTree(top, 1234);
  const std::string before = GetfaclTree(top);
  const Json::Value data = SetTree(
      tarntest::kAlice, "/docs/undo",
      {"modify=" + Entries({"u:" + acl1_ + ":rwX", "d:u:" + acl2_ + ":rX"}), "remove=" + Entries({"u:" + acl2_})});
  ASSERT_EQ(data["result"], "success") << data;
  ASSERT_NE(GetfaclTree(top), before);
  const std::string id = data["taskid"].asString();

  Json::Value undone = Follow(tarntest::kAlice, Acl(tarntest::kAlice, "undo", {"taskid=" + id}));
  EXPECT_EQ(undone["result"], "success") << undone;
  EXPECT_EQ(undone["summary"]["restored"], data["summary"]["changed"]) << undone << data;
  EXPECT_EQ(GetfaclTree(top), before);
  const CallResult again = Acl(tarntest::kAlice, "undo", {"taskid=" + id});
  EXPECT_EQ(again.reply["error"]["code"], 464) << again.out;
  EXPECT_EQ(Acl(tarntest::kAlice, "undo", {"taskid=1-2"}).reply["error"]["code"], 463);
  EXPECT_EQ(Acl(tarntest::kAlice, "undo", {"taskid=../x"}).reply["error"]["code"], 120);

  // Someone's change after the tree change is theirs: left, and listed.
  const Json::Value second = SetTree(tarntest::kAlice, "/docs/undo", {"modify=" + Entries({"u:" + acl2_ + ":r"})});
  ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-m", "u:" + acl1_ + ":x", top}).exitCode, 0);
  const std::string mine = GetfaclTree(top);
  undone = Follow(tarntest::kAlice, Acl(tarntest::kAlice, "undo", {"taskid=" + second["taskid"].asString()}));
  EXPECT_EQ(undone["summary"]["skippedChangedSince"], 1) << undone;
  EXPECT_EQ(undone["skippedItems"][0]["path"], "/docs/undo") << undone;
  // The top folder as it is now, the rest as before the change.
  EXPECT_EQ(GetfaclTree(top), mine.substr(0, mine.find("\n\n")) + before.substr(before.find("\n\n")));
}

// While an administrator's tree change runs, another user keeps swapping
// entries for links to a folder outside the share, and exchanging a file
// and a folder: nothing outside gets an ACL, and no file gets what was
// decided for a folder (execute through X).
TEST_P(AclTree, EntriesSwappedMidWalkNeverTakeAnotherEntrysChange) {
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) tarntest::WriteFile(outside + "/o" + std::to_string(i), "", 0600);
  const std::string race = docs() + "/race";
  ASSERT_EQ(mkdir(race.c_str(), 0777), 0);
  for (int i = 0; i < 100; ++i) {
    const std::string d = race + "/d" + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    tarntest::WriteFile(d + "/f", "", 0666);
    ASSERT_EQ(mkdir((d + "/x").c_str(), 0777), 0);
  }
  ASSERT_EQ(
      tarntest::Run({"/bin/chown", "-R", std::to_string(bob_.uid) + ":" + std::to_string(bob_.gid), race}).exitCode, 0);
  const std::string outsideBefore = GetfaclTree(outside);

  const pid_t swapper = fork();
  if (swapper == 0) {
    if (setgid(bob_.gid) != 0 || setuid(bob_.uid) != 0) _exit(1);
    for (int round = 0;; ++round) {
      const std::string d = race + "/d" + std::to_string(round % 100);
      // A file and a folder exchanged in one step, so each name always is.
      renameat2(AT_FDCWD, (d + "/f").c_str(), AT_FDCWD, (d + "/x").c_str(), RENAME_EXCHANGE);
      tarntest::SwapInLinksOut(d, outside);
    }
  }
  const std::string spec = "modify=" + Entries({"u:" + acl1_ + ":rwX"});
  for (int run = 0; run < 8; ++run)
    SetTree(tarntest::kAdmin, "/docs/race", {spec, "remove_all=" + std::string(run % 2 ? "true" : "false")});
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  SetTree(tarntest::kAdmin, "/docs/race", {spec});

  EXPECT_EQ(GetfaclTree(outside), outsideBefore);
  TestUser acl1;
  ASSERT_TRUE(tarntest::FindUser(acl1_, &acl1));
  const std::string folderEntry = "user:" + std::to_string(acl1.uid) + ":rwx";
  const tarntest::RunResult files = tarntest::Run({"/usr/bin/find", race, "-type", "f"});
  int checked = 0;
  for (size_t at = 0, end; (end = files.out.find('\n', at)) != std::string::npos; at = end + 1, ++checked) {
    const std::string file = files.out.substr(at, end - at);
    EXPECT_EQ(GetfaclTree(file).find(folderEntry), std::string::npos) << file;
  }
  EXPECT_GE(checked, 100);
}

// An ACL of more entries than the first read has room for is read whole.
TEST_P(AclTree, LargeAclsAreReadWhole) {
  const std::string ours = docs() + "/big";
  const std::string theirs = docs() + "/big2";
  std::string many;
  for (int id = 0; id < 60; ++id) many += (many.empty() ? "" : ",") + ("u:" + std::to_string(40000 + id) + ":r");
  for (const std::string& path : {ours, theirs}) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    tarntest::WriteFile(path + "/f", "x", 0644);
    ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-R", "-m", many, path}).exitCode, 0);
    ASSERT_EQ(tarntest::Run({"/bin/chown", "-R", std::to_string(alice_.uid), path}).exitCode, 0);
  }
  ASSERT_EQ(tarntest::Run({"/usr/bin/setfacl", "-R", "-m", "u:" + acl1_ + ":rwX", theirs}).exitCode, 0);
  const Json::Value data = SetTree(tarntest::kAlice, "/docs/big", {"modify=" + Entries({"u:" + acl1_ + ":rwX"})});
  EXPECT_EQ(data["summary"]["changed"], 2) << data;
  EXPECT_EQ(GetfaclTree(ours), GetfaclTree(theirs));
}

// What the checks refuse before any task starts.
TEST_P(AclTree, RefusedBeforeAnyTask) {
  const std::string top = docs() + "/refused";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(chown(top.c_str(), bob_.uid, bob_.gid), 0);
  const std::string spec = "modify=" + Entries({"u:" + acl1_ + ":r"});
  const struct {
    const char* what;
    std::vector<std::string> fields;
    int code;
  } cases[] = {
      {"another's folder", {"path=/docs/refused", "recursive=true", spec}, 472},
      {"out of the share", {"path=/docs/refused/..", "recursive=true", spec}, 407},
      {"a base entry removed", {"path=/docs", "recursive=true", "remove=" + Entries({"u::"})}, 475},
      {"a preview of one entry", {"path=/docs", "preview=true", spec}, 120},
  };
  for (const auto& c : cases) {
    const CallResult r = Acl(tarntest::kAlice, "set", c.fields);
    EXPECT_EQ(r.reply["success"].asBool() ? 0 : r.reply["error"]["code"].asInt(), c.code) << c.what << " " << r.out;
  }
  // A NUL byte would cut the path short at it, to another entry.
  const CallResult nul = tarntest::Call(
      config_, tarntest::kAlice,
      {"--json", "{\"path\":\"/docs/refused\\u0000x\",\"recursive\":true}", "TARN.Ondel.ACL", "1", "set", spec});
  EXPECT_EQ(nul.reply["error"]["code"], 120) << nul.out;
}

INSTANTIATE_TEST_SUITE_P(Workers, AclTree, ::testing::Values(1, 8));

}  // namespace
