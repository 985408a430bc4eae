// A user who may write in a share links a file from outside it into their
// folder there (with fs.protected_hardlinks=1 any world-writable file will
// do), and an administrator then changes that folder, the link itself, or
// undoes an earlier change: through the real HTTP host, as real accounts
// that logged in through PAM, with the outside file checked on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

const char* const kPassword = tarntest::kTestPassword;

struct Owned {
  uid_t uid;
  mode_t mode;
  nlink_t links;
};

Owned OwnedOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {st.st_uid, st.st_mode & 07777, st.st_nlink};
}

class ServeHardLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts({{tarntest::kAlice, &alice_}, {tarntest::kAdmin, &admin_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    ASSERT_TRUE(tarntest::SetTestPassword({alice_.name, admin_.name}));
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
    // Root's, on the share's file system but outside the share.
    mkdir((dir_ / "outside").c_str(), 0755);
    victim_ = dir_ / "outside/victim";
    tarntest::WriteFile(victim_, "root's\n", 0666);
    chmod(victim_.c_str(), 0666);
    top_ = share_ + "/alice";
    mkdir(top_.c_str(), 0755);
    ASSERT_EQ(chown(top_.c_str(), alice_.uid, alice_.gid), 0);
    tarntest::WriteFile(top_ + "/own", "", 0600);
    ASSERT_EQ(chown((top_ + "/own").c_str(), alice_.uid, alice_.gid), 0);
    const std::string config = tarntest::WriteTestConfig(
        dir_, tarntest::SystemHostSettings(dir_.path()) + tarntest::ShareSettings("data", share_, alice_.name));
    ASSERT_TRUE(host_.Start(config)) << host_.Output();
    admin_client_.reset(new WebClient(host_.port()));
    ASSERT_EQ(admin_client_->Login(admin_.name, kPassword).status, 200);
  }

  // What alice does as herself: a hard link of target at name.
  void LinkAsAlice(const std::string& target, const std::string& name) {
    tarntest::RunOptions asAlice;
    asAlice.as = &alice_;
    const tarntest::RunResult linked = tarntest::Run({"/bin/ln", target, name}, asAlice);
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
  }

  // The request an administrator makes of alice's folder (or of one
  // entry in it): hers, mode 0644.
  Json::Value Params(const std::string& item, const std::string& folder, bool tree) {
    Json::Value params;
    params["files"].append(item);
    params["dir_paths"].append(folder);
    params["mode"] = "0644";
    params["owner"] = alice_.name;
    params["count_total"] = true;
    if (tree) {
      params["folder_mode"] = "0755";
      params["posix_mode_recur"] = true;
      params["posix_owner_recur"] = true;
    }
    return params;
  }

  // Starts api's method and polls "status" to the end: the final "data".
  Json::Value Run(const std::string& api, const std::string& method, const Json::Value& params) {
    const HttpResponse started = admin_client_->Entry(api, method, params);
    EXPECT_EQ(started.json["data"]["running"], 1) << started.body;
    Json::Value status;
    status["taskid"] = started.json["data"]["taskid"];
    for (int poll = 0; poll < 1000; ++poll) {
      const Json::Value data = admin_client_->Entry("TARN.Ondel.Property", "status", status).json["data"];
      if (data["finished"].asBool()) return data["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json::Value();
  }

  void ExpectVictimUntouched() {
    const Owned victim = OwnedOf(victim_);
    EXPECT_EQ(victim.uid, 0u) << "the file outside the share was given away";
    EXPECT_EQ(victim.mode, 0666u);
  }

  tarntest::TempDir dir_;
  tarntest::TestUser alice_, admin_;
  std::string share_, victim_, top_;
  tarntest::ServeHost host_;
  std::unique_ptr<WebClient> admin_client_;
};

TEST_F(ServeHardLinks, AnAdministratorsChangeAndItsPreviewLeaveAFileWithOtherLinks) {
  LinkAsAlice(victim_, top_ + "/link");
  ASSERT_EQ(OwnedOf(victim_).links, 2u) << "the kernel refused the link";
  const Json::Value listed =
      tarntest::ParseJson("[{\"code\": 466, \"path\": \"" + top_ + "/link\", \"reason\": \"hardlinks\"}]");
  const struct {
    const char* label;
    std::string item, folder;
    bool tree;
    int changed;  // the tree: own; the link alone: nothing
  } cases[] = {
      {"alice's folder, recursively", top_, "/data", true, 1},
      {"the link itself", top_ + "/link", "/data/alice", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json::Value preview = Run("TARN.Ondel.Preview", "start", Params(c.item, c.folder, c.tree));
    EXPECT_EQ(preview["result"].asString(), "success") << preview;
    EXPECT_EQ(preview["preview"]["hardLinks"], 1) << preview;
    EXPECT_EQ(preview["preview"]["skippedItems"], listed);
    EXPECT_EQ(preview["preview"]["files"].asInt(), c.changed) << "the link is no file to change";

    const Json::Value set = Run("TARN.Ondel.Property", "set", Params(c.item, c.folder, c.tree));
    EXPECT_EQ(set["result"].asString(), "fail") << set;
    EXPECT_EQ(set["errItems"], tarntest::ParseJson(R"([{"code": 466}])"));
    EXPECT_EQ(set["skippedItems"], listed);
    EXPECT_EQ(set["summary"]["hardLinks"], 1);
    EXPECT_EQ(set["summary"]["skipped"], 1);
    EXPECT_EQ(set["summary"]["changed"].asInt(), c.changed);
    EXPECT_EQ(set["failedCount"], 0);
    ExpectVictimUntouched();
  }
  EXPECT_EQ(OwnedOf(top_ + "/own").mode, 0644u) << "the rest of the tree was changed";

  // Asked for, they are changed: the administrator knows where the names are.
  Json::Value asked = Params(top_ + "/link", "/data/alice", false);
  asked["change_hard_links"] = true;
  const Json::Value set = Run("TARN.Ondel.Property", "set", asked);
  EXPECT_EQ(set["result"].asString(), "success") << set;
  EXPECT_EQ(set["summary"]["changed"], 1);
  EXPECT_FALSE(set.isMember("skippedItems"));
  EXPECT_EQ(OwnedOf(victim_).uid, alice_.uid);
  EXPECT_EQ(OwnedOf(victim_).mode, 0644u);

  // One already as asked is right whatever its other names.
  const Json::Value again = Run("TARN.Ondel.Property", "set", Params(top_ + "/link", "/data/alice", false));
  EXPECT_EQ(again["result"].asString(), "success") << again;
  EXPECT_EQ(again["summary"]["unchanged"], 1);
}

TEST_F(ServeHardLinks, AnUndoLeavesAFileThatGotOtherLinksSinceTheChange) {
  // Root's file in alice's folder, given to her by the administrator.
  const std::string file = top_ + "/given";
  tarntest::WriteFile(file, "", 0600);
  const Json::Value changed = Run("TARN.Ondel.Property", "set", Params(top_, "/data", true));
  ASSERT_EQ(changed["result"].asString(), "success") << changed;
  ASSERT_EQ(OwnedOf(file).uid, alice_.uid);
  // Her own name for it outside the share, which an undo would give back
  // to root with the old mode.
  const std::string mine = dir_ / "mine";
  mkdir(mine.c_str(), 0700);
  ASSERT_EQ(chown(mine.c_str(), alice_.uid, alice_.gid), 0);
  LinkAsAlice(file, mine + "/given");

  Json::Value undo;
  undo["taskid"] = changed["taskid"];
  const Json::Value listed =
      tarntest::ParseJson(R"([{"code": 466, "path": "/data/alice/given", "reason": "hardlinks"}])");
  undo["dry_run"] = true;
  const HttpResponse preview = admin_client_->Entry("TARN.Ondel.Journal", "undo", undo);
  EXPECT_EQ(preview.json["data"]["preview"]["skippedItems"], listed) << preview.body;
  EXPECT_EQ(preview.json["data"]["preview"]["changedSince"].asInt(), 1);

  undo.removeMember("dry_run");
  const Json::Value undone = Run("TARN.Ondel.Journal", "undo", undo);
  EXPECT_EQ(undone["skippedItems"], listed) << undone;
  EXPECT_EQ(undone["summary"]["skippedChangedSince"], 1);
  const Owned after = OwnedOf(mine + "/given");
  EXPECT_EQ(after.uid, alice_.uid) << "given back through a name outside the share";
  EXPECT_EQ(after.mode, 0644u);
}

}  // namespace
