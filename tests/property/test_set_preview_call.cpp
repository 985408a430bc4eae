// "set" told more (count_total, folder_mode, exec_only_where_present; the
// counted progress and result) and its preview, TARN.Ondel.Preview "start",
// through `tarn-webapi call` as real users: an administrator, a read-write
// user, a read-only user and a denied one, on a tree with a link out of the
// share, a hidden metadata folder, a tmpfs and a bind mount, a folder the
// user may not open and names with control bytes and invalid UTF-8.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "accounts_fixture.h"
#include "cpu_limit.h"
#include "scratch_mount.h"
#include "test_support.h"
#include "xferlog_receiver_process.h"

namespace {

using tarntest::CallResult;
using tarntest::JsonArray;
using tarntest::ModeOf;

// A bind mount of from at where, detached when it goes.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& where) : where_(where) {
    mkdir(where.c_str(), 0755);
    mounted_ = mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

class SetPreviewCall : public tarntest::ThreeAccountsTest {
 protected:
  void SetUp() override {
    ThreeAccountsTest::SetUp();
    if (IsSkipped()) return;
    closed_ = dir_ / "closed";
    mkdir(closed_.c_str(), 0755);
    mkdir((dir_ / "outside").c_str(), 0755);
    tarntest::WriteFile(dir_ / "outside/f", "", 0600);
    config_ = tarntest::WriteTestConfig(dir_, Shares());
  }

  std::string Shares() const {
    return "[share data]\npath = " + share_ +
           "\nrw = tarn_t_alice\nro = tarn_t_bob\n[share closed]\npath = " + closed_ +
           "\nrw = tarn_t_alice\ndeny = tarn_t_bob\n";
  }

  CallResult Start(const std::string& api, const std::string& method, const std::string& user,
                   const std::string& folder, const std::string& item, const std::vector<std::string>& extra) {
    std::vector<std::string> request = {api, "1", method, "files=" + JsonArray({item}),
                                        "dir_paths=" + JsonArray({folder})};
    request.insert(request.end(), extra.begin(), extra.end());
    return tarntest::Call(config_, user, request);
  }
  CallResult Status(const std::string& user, const std::string& id) {
    return tarntest::Call(config_, user, {"TARN.Ondel.Property", "1", "status", "taskid=" + id});
  }
  // Polls "status" until the task is reported finished; that reply's data.
  // Every running "data" on the way goes to running.
  Json::Value Finished(const std::string& user, const std::string& id, std::vector<Json::Value>* running = nullptr) {
    for (int poll = 0; poll < 2000; ++poll) {
      const CallResult r = Status(user, id);
      if (r.reply["data"]["finished"].asBool()) return r.reply["data"];
      if (running != nullptr && r.reply["data"]["data"].isObject()) running->push_back(r.reply["data"]["data"]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Json::Value();
  }
  // Starts api's method and follows it to its end: the final "data".
  Json::Value Run(const std::string& api, const std::string& method, const std::string& user, const std::string& folder,
                  const std::string& item, const std::vector<std::string>& extra) {
    const CallResult started = Start(api, method, user, folder, item, extra);
    EXPECT_EQ(started.reply["data"]["running"], 1) << started.out;
    return Finished(user, started.reply["data"]["taskid"].asString())["data"];
  }

  void Own(const std::string& path, const tarntest::TestUser& user) {
    ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
  }

  // top (0700, the user's): a 0600, x 0700, b 0644, a file with a control
  // byte and an invalid UTF-8 byte in its name, a link out of the share, a
  // hidden metadata folder, sub (0700) with c, root's file, a tmpfs, a bind
  // mount of a folder outside the share, and bob's folder (0700) the user
  // may not open (its name with control and invalid bytes too).
  std::string MakeTree(const std::string& root, const tarntest::TestUser& owner) {
    const std::string top = root + "/top";
    mkdir(top.c_str(), 0700);
    Own(top, owner);
    for (const auto& f : {std::make_pair("a", 0600), std::make_pair("x", 0700), std::make_pair("b", 0644),
                          std::make_pair("ctl\x01\xff", 0600)}) {
      tarntest::WriteFile(top + "/" + f.first, "", f.second);
      Own(top + "/" + f.first, owner);
    }
    symlink((dir_ / "outside/f").c_str(), (top + "/link").c_str());
    mkdir((top + "/.tarn-meta").c_str(), 0700);
    mkdir((top + "/sub").c_str(), 0700);
    Own(top + "/sub", owner);
    tarntest::WriteFile(top + "/sub/c", "", 0600);
    Own(top + "/sub/c", owner);
    tarntest::WriteFile(top + "/rootfile", "", 0600);
    tmpfs_.emplace_back(new tarntest::ScratchMount(top + "/mnt", "tmpfs"));
    tarntest::WriteFile(top + "/mnt/m", "", 0600);
    binds_.emplace_back(new BindMount(dir_ / "outside", top + "/bind"));
    mkdir((top + "/sec\x02\xfe").c_str(), 0700);
    Own(top + "/sec\x02\xfe", bob_);
    tarntest::WriteFile(top + "/sec\x02\xfe/s", "", 0600);
    mounted_ = tmpfs_.back()->mounted() && binds_.back()->mounted();
    return top;
  }

  std::string closed_, config_;
  std::vector<std::unique_ptr<tarntest::ScratchMount>> tmpfs_;
  std::vector<std::unique_ptr<BindMount>> binds_;
  bool mounted_ = false;
};

const std::vector<std::string> kTreeChange = {"mode=0755", "folder_mode=0755", "exec_only_where_present=true",
                                              "count_total=true", "posix_mode_recur=true"};

TEST_F(SetPreviewCall, APreviewFindsWhatTheChangeThenDoesAndWritesNothing) {
  const std::string top = MakeTree(share_, alice_);
  if (!mounted_) GTEST_SKIP() << "cannot mount here";
  const std::string escapedSecret = top + "/sec\\x02\\xfe";

  const Json::Value preview = Run("TARN.Ondel.Preview", "start", alice_.name, "/data", top, kTreeChange);
  EXPECT_EQ(preview["result"].asString(), "success") << preview.toStyledString();
  EXPECT_FALSE(preview.isMember("errItems"));
  EXPECT_FALSE(preview.isMember("summary"));
  const Json::Value& p = preview["preview"];
  // Would change: a, x, ctl (files), top and sub (folders); already right:
  // b; left alone: the link, the two mounts, the hidden folder, root's
  // file and bob's folder, which alice may not open (no retry as alice
  // could change it).
  EXPECT_EQ(p["files"].asInt(), 4) << p.toStyledString();
  EXPECT_EQ(p["folders"].asInt(), 2);
  EXPECT_EQ(p["unchanged"].asInt(), 1);
  EXPECT_EQ(p["links"].asInt(), 1);
  EXPECT_EQ(p["mounts"].asInt(), 2);
  EXPECT_EQ(p["hidden"].asInt(), 1);
  EXPECT_EQ(p["notOwned"].asInt(), 2);
  EXPECT_EQ(p["failed"].asInt(), 0);
  EXPECT_EQ(p["failedItems"], Json::Value(Json::arrayValue));
  ASSERT_EQ(p["skippedItems"].size(), 1u);
  EXPECT_EQ(p["skippedItems"][0]["path"].asString(), escapedSecret);
  EXPECT_EQ(p["skippedItems"][0]["reason"].asString(), "owner");
  EXPECT_EQ(p["skippedItems"][0]["owner"].asString(), bob_.name);
  EXPECT_EQ(ModeOf(top), 0700u) << "a preview writes nothing";
  EXPECT_EQ(ModeOf(top + "/a"), 0600u);
  EXPECT_EQ(ModeOf(top + "/sub"), 0700u);

  const Json::Value set = Run("TARN.Ondel.Property", "set", alice_.name, "/data", top, kTreeChange);
  EXPECT_EQ(set["summary"], tarntest::ParseJson(R"({"changed": 6, "unchanged": 1, "skipped": 6, "failed": 0})"))
      << set.toStyledString();
  EXPECT_EQ(set["failedCount"].asInt(), 0);
  EXPECT_EQ(set["failedItems"], p["failedItems"]);
  EXPECT_EQ(set["skippedItems"], p["skippedItems"]) << "the same folder, with the same path, code and owner";
  ASSERT_EQ(set["errItems"].size(), 3u) << "as before: the two mounts and bob's folder, codes only";
  bool listed = false;
  for (const Json::Value& e : set["errItems"]) listed = listed || e["code"] == p["skippedItems"][0]["code"];
  EXPECT_TRUE(listed) << "the code of its error item";
  EXPECT_EQ(ModeOf(top), 0755u) << "folder_mode";
  EXPECT_EQ(ModeOf(top + "/sub"), 0755u);
  EXPECT_EQ(ModeOf(top + "/a"), 0644u) << "no execute bit where none was";
  EXPECT_EQ(ModeOf(top + "/ctl\x01\xff"), 0644u);
  EXPECT_EQ(ModeOf(top + "/x"), 0755u) << "execute bits where one was";
  EXPECT_EQ(ModeOf(top + "/rootfile"), 0600u);
  EXPECT_EQ(ModeOf(top + "/mnt/m"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "outside/f"), 0600u) << "neither the link nor the bind mount leads outside";
  EXPECT_EQ(ModeOf(top + "/sec\x02\xfe/s"), 0600u);

  // Run again, the preview finds the tree as the change left it.
  const Json::Value again = Run("TARN.Ondel.Preview", "start", alice_.name, "/data", top, kTreeChange);
  EXPECT_EQ(again["preview"]["files"].asInt() + again["preview"]["folders"].asInt(), 0) << again.toStyledString();
  EXPECT_EQ(again["preview"]["unchanged"].asInt(), 7);
}

// bob's folder (0700) named as the item itself: alice's change and preview
// skip it as bob's, once, and change nothing.
TEST_F(SetPreviewCall, AnItemOfAnotherOwnerThatCannotBeOpenedIsSkippedOnce) {
  const std::string bobs = share_ + "/bobs";
  mkdir(bobs.c_str(), 0700);
  Own(bobs, bob_);
  const Json::Value listed = Json::Value(Json::arrayValue);
  const Json::Value preview = Run("TARN.Ondel.Preview", "start", alice_.name, "/data", bobs, kTreeChange);
  const Json::Value& p = preview["preview"];
  EXPECT_EQ(p["notOwned"].asInt(), 1) << preview.toStyledString();
  EXPECT_EQ(p["failed"].asInt(), 0);
  ASSERT_EQ(p["skippedItems"].size(), 1u);
  EXPECT_EQ(p["skippedItems"][0]["path"].asString(), bobs);
  EXPECT_EQ(p["skippedItems"][0]["owner"].asString(), bob_.name);

  const Json::Value set = Run("TARN.Ondel.Property", "set", alice_.name, "/data", bobs, kTreeChange);
  EXPECT_EQ(set["summary"], tarntest::ParseJson(R"({"changed": 0, "unchanged": 0, "skipped": 1, "failed": 0})"))
      << set.toStyledString();
  EXPECT_EQ(set["failedItems"], listed);
  EXPECT_EQ(set["skippedItems"], p["skippedItems"]);
  EXPECT_EQ(ModeOf(bobs), 0700u);
}

TEST_F(SetPreviewCall, TheSameChecksRefuseTheSameUsers) {
  const std::string top = MakeTree(share_, alice_);
  const std::string closedTop = MakeTree(closed_, alice_);
  const struct {
    const char* label;
    std::string user, folder, item;
    bool allowed;
    int files, folders, notOwned, failed;
  } cases[] = {
      // As root keeps its capabilities, the administrator may enter root's
      // folder and change root's files.
      {"an administrator", admin_.name, "/data", top, true, 6, 3, 0, 0},
      {"a read-write user", alice_.name, "/data", top, true, 4, 2, 2, 0},
      {"a read-only user", bob_.name, "/data", top, false, 0, 0, 0, 0},
      {"a denied user", bob_.name, "/closed", closedTop, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json::Value preview = Run("TARN.Ondel.Preview", "start", c.user, c.folder, c.item, kTreeChange);
    EXPECT_EQ(ModeOf(c.item + "/a"), 0600u);
    if (c.allowed) {
      EXPECT_EQ(preview["result"].asString(), "success") << preview.toStyledString();
      const Json::Value& p = preview["preview"];
      EXPECT_EQ(p["files"].asInt(), c.files) << p.toStyledString();
      EXPECT_EQ(p["folders"].asInt(), c.folders);
      EXPECT_EQ(p["notOwned"].asInt(), c.notOwned);
      EXPECT_EQ(p["failed"].asInt(), c.failed);
      EXPECT_EQ(p["mounts"].asInt(), 2);
      continue;
    }
    const Json::Value set = Run("TARN.Ondel.Property", "set", c.user, c.folder, c.item, kTreeChange);
    EXPECT_EQ(preview["result"].asString(), "fail") << preview.toStyledString();
    EXPECT_EQ(set["result"].asString(), "fail");
    EXPECT_EQ(preview["errno"], set["errno"]) << "the same refusal";
    EXPECT_NE(preview["errno"]["code"].asInt(), 0);
    EXPECT_EQ(ModeOf(c.item + "/a"), 0600u);
  }
}

TEST_F(SetPreviewCall, ProgressCountsAndTotalWhileRunningAndTheOldFormWithoutTheNewParameters) {
  const std::string top = share_ + "/big";
  mkdir(top.c_str(), 0755);
  for (int d = 0; d < 20; ++d) {
    const std::string sub = top + "/d" + std::to_string(d);
    mkdir(sub.c_str(), 0755);
    for (int i = 0; i < 1000; ++i) tarntest::WriteFile(sub + "/f" + std::to_string(i), "", 0600);
  }
  const uint64_t entries = 1 + 20 + 20000;

  std::vector<Json::Value> running;
  // On a busy machine the whole change may fit between two looks at it:
  // held to a tenth of a processor from its first instruction (it begins in
  // the group this test starts it from), it is seen with its total.
  tarntest::CpuLimit slow("tarn-test-progress-" + std::to_string(getpid()), 10);
  CallResult started;
  ASSERT_TRUE(slow.StartHeld([&] {
    started = Start("TARN.Ondel.Property", "set", admin_.name, "/data", top,
                    {"mode=0640", "folder_mode=0750", "posix_mode_recur=true", "count_total=true"});
  })) << "no CPU group";
  const std::string id = started.reply["data"]["taskid"].asString();
  const Json::Value done = Finished(admin_.name, id, &running)["data"];
  EXPECT_EQ(done["summary"]["changed"].asUInt64(), entries) << done.toStyledString();
  bool sawTotal = false;
  uint64_t last = 0;
  for (const Json::Value& data : running) {
    if (!data.isMember("done")) continue;
    EXPECT_EQ(data["pid"], done["pid"]) << "the running data keeps what \"stop\" reads";
    EXPECT_GE(data["done"].asUInt64(), last) << "done only grows";
    last = data["done"].asUInt64();
    if (data.isMember("total")) {
      sawTotal = true;
      EXPECT_EQ(data["total"].asUInt64(), entries);
      EXPECT_LE(data["done"].asUInt64(), entries);
    }
  }
  EXPECT_TRUE(sawTotal) << running.size() << " running replies";

  // Without any of the new parameters, the data are as they always were.
  running.clear();
  const CallResult plain =
      Start("TARN.Ondel.Property", "set", admin_.name, "/data", top, {"mode=0644", "posix_mode_recur=true"});
  const Json::Value old = Finished(admin_.name, plain.reply["data"]["taskid"].asString(), &running)["data"];
  EXPECT_EQ(old.getMemberNames(), (std::vector<std::string>{"pid", "result", "taskid"})) << old.toStyledString();
  for (const Json::Value& data : running) EXPECT_EQ(data.getMemberNames(), (std::vector<std::string>{"pid", "taskid"}));
  EXPECT_EQ(ModeOf(top + "/d3/f7"), 0644u);
}

TEST_F(SetPreviewCall, APreviewIsFollowedAndStoppedLikeASet) {
  const std::string top = share_ + "/big";
  mkdir(top.c_str(), 0755);
  for (int i = 0; i < 60000; ++i) tarntest::WriteFile(top + "/f" + std::to_string(i), "", 0600);
  // The walk of 60,000 files may end before a look or a "stop" reaches it
  // on a fast machine, or on a busy one where starting them takes long:
  // held to 5% of a processor from its first instruction (it begins in the
  // group this test starts it from), it is still running.
  tarntest::CpuLimit slow("tarn-test-preview-" + std::to_string(getpid()), 5);
  CallResult started;
  ASSERT_TRUE(slow.StartHeld([&] {
    started = Start("TARN.Ondel.Preview", "start", admin_.name, "/data", top,
                    {"mode=0640", "posix_mode_recur=true", "count_total=true"});
  })) << "no CPU group";
  const std::string id = started.reply["data"]["taskid"].asString();
  ASSERT_EQ(id.size(), 32u) << started.out;
  Json::Value data;
  for (int poll = 0; poll < 2000 && !data.isMember("done"); ++poll) {
    data = Status(admin_.name, id).reply["data"]["data"];
  }
  ASSERT_TRUE(data.isMember("done")) << "the preview's progress counts";
  const CallResult stopped = tarntest::Call(config_, admin_.name, {"TARN.Ondel.Property", "1", "stop", "taskid=" + id});
  EXPECT_EQ(stopped.reply["data"]["result"].asString(), "cancel") << stopped.out;
  EXPECT_EQ(Status(admin_.name, id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
  EXPECT_EQ(ModeOf(top + "/f0"), 0600u);
}

// A stop while the tree is still being counted ends the change before its
// first item: nothing is changed, the item included.
TEST_F(SetPreviewCall, AStopWhileTheTreeIsCountedChangesNothing) {
  const std::string top = share_ + "/big";
  mkdir(top.c_str(), 0755);
  for (int i = 0; i < 60000; ++i) tarntest::WriteFile(top + "/f" + std::to_string(i), "", 0600);
  // The change's child begins in a group held to 5% of a processor: the
  // call that starts it is started from there, and this test leaves the
  // group once it has. The count then lasts seconds on any machine.
  tarntest::CpuLimit slow("tarn-test-count-" + std::to_string(getpid()), 5);
  CallResult started;
  ASSERT_TRUE(slow.StartHeld([&] {
    started = Start("TARN.Ondel.Property", "set", admin_.name, "/data", top,
                    {"mode=0640", "posix_mode_recur=true", "count_total=true"});
  })) << "no CPU group";
  const std::string id = started.reply["data"]["taskid"].asString();
  const Json::Value data = Status(admin_.name, id).reply["data"]["data"];
  ASSERT_GT(data["pid"].asInt(), 0) << data;
  EXPECT_FALSE(data.isMember("total")) << "still counting";
  const CallResult stopped = tarntest::Call(config_, admin_.name, {"TARN.Ondel.Property", "1", "stop", "taskid=" + id});
  EXPECT_EQ(stopped.reply["data"]["result"].asString(), "cancel") << stopped.out;
  const int pid = data["pid"].asInt();
  for (int i = 0; i < 3000 && tarntest::ProcessRunning(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(tarntest::ProcessRunning(pid));
  EXPECT_EQ(ModeOf(top), 0755u) << "the item";
  int changed = 0;
  for (int i = 0; i < 60000; ++i) changed += ModeOf(top + "/f" + std::to_string(i)) != 0600u;
  EXPECT_EQ(changed, 0);
}

TEST_F(SetPreviewCall, APreviewLeavesNoTransferLogRecord) {
  config_ = tarntest::WriteTestConfig(dir_, "filebrowserxferlog = yes\n" + Shares());
  tarntest::XferLogReceiver receiver(dir_, config_);
  const std::string item = share_ + "/file";
  tarntest::WriteFile(item, "", 0600);
  EXPECT_EQ(Run("TARN.Ondel.Preview", "start", admin_.name, "/data", item, {"mode=0644"})["preview"]["files"], 1);
  EXPECT_EQ(Run("TARN.Ondel.Property", "set", admin_.name, "/data", item, {"mode=0644"})["result"], "success");
  // Wait for the change's record.
  const std::vector<std::string> lines = receiver.LinesOnce(1);
  receiver.Stop();
  EXPECT_EQ(lines.size(), 1u) << "the change's record alone";
}

// The item's own change takes away its owner's right to read it, so its
// walk cannot open it: the change was made (the undo puts it back), and
// the summary counts it as changed, with the failure beside it.
TEST_F(SetPreviewCall, AFolderItemChangedAndThenUnreadableIsCountedAsChanged) {
  const std::string top = share_ + "/shut";
  mkdir(top.c_str(), 0755);
  Own(top, alice_);
  tarntest::WriteFile(top + "/f", "", 0644);
  Own(top + "/f", alice_);
  const CallResult started = Start("TARN.Ondel.Property", "set", alice_.name, "/data", top,
                                   {"mode=0600", "posix_mode_recur=true", "count_total=true"});
  const Json::Value set = Finished(alice_.name, started.reply["data"]["taskid"].asString())["data"];
  EXPECT_EQ(set["summary"], tarntest::ParseJson(R"({"changed": 1, "unchanged": 0, "skipped": 0, "failed": 1})"))
      << set.toStyledString();
  EXPECT_EQ(set["failedItems"], tarntest::ParseJson("[{\"code\": 407, \"path\": \"" + top + "\"}]"));
  EXPECT_EQ(set["failedCount"], 1);
  EXPECT_EQ(ModeOf(top), 0600u);

  const CallResult undo =
      tarntest::Call(config_, alice_.name, {"TARN.Ondel.Journal", "1", "undo", "taskid=" + set["taskid"].asString()});
  const Json::Value undone = Finished(alice_.name, undo.reply["data"]["taskid"].asString())["data"];
  EXPECT_EQ(undone["summary"]["restored"], 1) << undone.toStyledString();
  EXPECT_EQ(ModeOf(top), 0755u);
}

TEST_F(SetPreviewCall, NewParametersAreChecked) {
  const struct {
    std::vector<std::string> extra;
    std::string name, reason;
  } cases[] = {
      {{"mode=0644", "count_total=\"yes\""}, "count_total", "type"},
      {{"mode=0644", "exec_only_where_present=1"}, "exec_only_where_present", "type"},
      {{"mode=0644", "folder_mode=-1"}, "folder_mode", "condition"},
      {{"mode=0644", "folder_mode=0788"}, "folder_mode", "condition"},
      {{"mode=0644", "folder_mode=\"\""}, "folder_mode", "condition"},
      {{"mode=0644", "change_hard_links=1"}, "change_hard_links", "type"},
  };
  for (const auto& c : cases) {
    for (const char* api : {"TARN.Ondel.Property", "TARN.Ondel.Preview"}) {
      SCOPED_TRACE(c.name + " " + api);
      const CallResult r =
          Start(api, std::string(api) == "TARN.Ondel.Preview" ? "start" : "set", alice_.name, "/data", share_, c.extra);
      EXPECT_EQ(r.reply["error"]["code"].asInt(), 120) << r.out;
      EXPECT_EQ(r.reply["error"]["detail"]["name"].asString(), c.name);
      EXPECT_EQ(r.reply["error"]["detail"]["reason"].asString(), c.reason);
    }
  }
  // A folder mode goes with the single form only.
  const CallResult many =
      tarntest::Call(config_, alice_.name,
                     {"TARN.Ondel.Property", "1", "set", "files=" + JsonArray({share_, share_}),
                      "dir_paths=" + JsonArray({"/data", "/data"}), "mode=1:1:1:1:1:1:1:1:1", "folder_mode=0755"});
  EXPECT_EQ(many.reply["error"]["detail"]["name"].asString(), "folder_mode") << many.out;
}

}  // namespace
