// "set" from start to finish: the reply at once, the background child's
// work seen through "status" from other processes, "stop", and a child that
// is killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::ModeOf;

using tarntest::JsonArray;

using tarntest::CallResult;

// File i of a tree made by MakeTree: spread over 100 folders, so that the
// walk's workers share it.
std::string FileOf(const std::string& top, int i) {
  // File 1234 is top/d34/f1234. MakeTree creates the folders by the same rule, so the two must
  // change together.
  return top + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
}

// Each request is a call of its own, so what links "set", "status" and "stop" is the task record,
// found by user and task id. A finished task's data are handed out once: a test must keep what
// Finished returns, because asking again yields only the bare "finished".
class PropertySet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts({{tarntest::kAlice, &alice_}, {tarntest::kAdmin, &admin_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
    mkdir((dir_ / "acl").c_str(), 0755);
    // Eight workers whatever the disk: "stop" and a killed child must hold
    // for all of them.
    config_ = tarntest::WriteTestConfig(dir_, "walk_workers = 8\n[share data]\npath = " + share_ +
                                                  "\nrw = tarn_t_alice\n[share acl]\npath = " + dir_.path() +
                                                  "/acl\nacl = yes\n[share procfs]\npath = /proc/sys/fs\n");
  }

  // Items and folders are sent as given, paired by position. Unequal lengths are not caught here,
  // as one case needs them.
  CallResult Set(const std::string& user, const std::vector<std::string>& folders,
                 const std::vector<std::string>& items, const std::vector<std::string>& extra) {
    std::vector<std::string> request = {"TARN.Ondel.Property", "1", "set", "files=" + JsonArray(items),
                                        "dir_paths=" + JsonArray(folders)};
    request.insert(request.end(), extra.begin(), extra.end());
    return tarntest::Call(config_, user, request);
  }
  CallResult Status(const std::string& user, const std::string& id) {
    return tarntest::Call(config_, user, {"TARN.Ondel.Property", "1", "status", "taskid=" + id});
  }
  // Polls "status" until the task is reported finished; that reply's data.
  Json::Value Finished(const std::string& user, const std::string& id) {
    // Sleeps for at most 30 seconds in all (600 times 50 ms), then returns null, which callers see
    // as a missing result.
    for (int poll = 0; poll < 600; ++poll) {
      const CallResult r = Status(user, id);
      if (r.reply["data"]["finished"].asBool()) return r.reply["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json::Value();
  }
  // Polls "status" until the walk has written a path: it runs.
  bool Walking(const std::string& user, const std::string& id) {
    // Polls without a pause, so that the caller gets to act while the walk still has work left.
    for (int poll = 0; poll < 200; ++poll) {
      const Json::Value path = Status(user, id).reply["data"]["applyPath"];
      if (path.isString() && !path.asString().empty()) return true;
    }
    return false;
  }
  std::string MakeTree(const std::string& name, int files, mode_t mode) {
    const std::string top = share_ + "/" + name;
    mkdir(top.c_str(), 0755);
    // Makes no more folders than files need: 10 files get d0 to d9, while 150000 files get 100
    // folders of 1500 each.
    for (int d = 0; d < 100 && d < files; ++d) mkdir((top + "/d" + std::to_string(d)).c_str(), 0755);
    for (int i = 0; i < files; ++i) tarntest::WriteFile(FileOf(top, i), "", mode);
    return top;
  }

  tarntest::TempDir dir_;
  tarntest::TestUser alice_, admin_;
  std::string share_;
  std::string config_;
};

TEST_F(PropertySet, AnswersAtOnceThenStatusShowsTheFinalDataExactlyOnce) {
  const std::string top = MakeTree("t", 10, 0600);
  const CallResult started =
      Set(admin_.name, {"/data"}, {top},
          {"mode=0640", "posix_mode_recur=true", "owner=" + alice_.name, "posix_owner_recur=true"});
  ASSERT_EQ(started.exitCode, 0) << started.out;
  EXPECT_EQ(started.reply["data"]["running"], 1);
  const std::string id = started.reply["data"]["taskid"].asString();
  ASSERT_EQ(id.size(), 32u);

  // Takes the one full reply. Its outer members are "finished", "applyPath" and "data", and the
  // inner "data" is the task's own record.
  const Json::Value done = Finished(admin_.name, id);
  ASSERT_FALSE(done.isNull());
  EXPECT_EQ(done["data"]["result"].asString(), "success") << done.toStyledString();
  EXPECT_EQ(done["data"]["taskid"].asString(), id);
  EXPECT_TRUE(done["data"]["pid"].isInt());
  EXPECT_FALSE(done["data"].isMember("errno"));
  // The path left at the end is the item itself, not the last file walked.
  EXPECT_EQ(done["applyPath"].asString(), top);
  EXPECT_EQ(Status(admin_.name, id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ModeOf(FileOf(top, i)), 0640u);
}

// Each of these requests is accepted with "running" 1, so the caller learns of the failure from
// "status" alone.
TEST_F(PropertySet, FailuresOfTheChildEndInTheTaskRecord) {
  const std::string top = MakeTree("t", 1, 0600);
  const struct {
    const char* label;
    std::string user;
    std::vector<std::string> folders;
    std::vector<std::string> items;
    std::vector<std::string> extra;
    // The trailing underscore is needed because errno is a macro.
    Json::Value errno_;
  } cases[] = {
      {"files and dir_paths of different lengths",
       admin_.name,
       {"/data", "/data", "/data"},
       {top, top},
       {"mode=-1:-1:-1:-1:-1:-1:-1:-1:-1"},
       tarntest::ParseJson(R"({"code":401})")},
      {"a share with an access control list",
       admin_.name,
       {"/acl"},
       {dir_ / "acl"},
       {"mode=0700"},
       tarntest::ParseJson(R"({"arg":"ACL","code":447})")},
      {"an item on a file system whose modes are not to be changed",
       admin_.name,
       {"/procfs"},
       {"/proc/sys/fs/file-max"},
       {"mode=-1"},
       tarntest::ParseJson(R"({"code":444})")},
      {"an engine failure without a number: a local owner not found",
       admin_.name,
       {"/data", "/data"},
       {top, top},
       {"mode=1:1:1:1:1:1:1:1:1", "owner=tarn_t_misc_nosuch"},
       tarntest::ParseJson(R"({"code":0})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CallResult started = Set(c.user, c.folders, c.items, c.extra);
    ASSERT_EQ(started.reply["data"]["running"], 1) << started.out;
    const Json::Value done = Finished(c.user, started.reply["data"]["taskid"].asString());
    EXPECT_EQ(done["data"]["result"].asString(), "fail");
    // Compares the whole object: 447 has to come with its "arg", and the other codes with nothing
    // beside them.
    EXPECT_EQ(done["data"]["errno"], c.errno_) << done.toStyledString();
  }
  EXPECT_EQ(ModeOf(FileOf(top, 0)), 0600u);
}

// One item and several items take different forms of mode. With two items, "0644" is refused
// although it suits a single item, "1:1:1" has too few parts, and the nine-part value fails on its
// final x.
TEST_F(PropertySet, AModeOfNoFormIsRefusedAtOnceForOneItemOrSeveral) {
  const std::string top = MakeTree("t", 2, 0600);
  const std::string refused =
      "{\"success\":false,\"error\":{\"code\":120,\"detail\":{\"name\":\"mode\",\"reason\":\"condition\"}}}\n";
  const std::vector<std::string> one = {FileOf(top, 0)}, two = {FileOf(top, 0), FileOf(top, 1)};
  const struct {
    // A reference to one of the two lists above, which therefore have to outlive the table.
    const std::vector<std::string>& items;
    const char* mode;
  } cases[] = {
      {one, "rwx"},
      {two, "1:1:1"},
      {two, "1:1:1:0:0:0:0:0:x"},
      {two, "0644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // One folder for each item, so that unequal lengths cannot be the reason for the refusal.
    const std::vector<std::string> folders(c.items.size(), "/data/t/d0");
    for (const char* api : {"TARN.Ondel.Property", "TARN.Ondel.Preview"}) {
      // The method depends on the API. The name is compared through std::string because == on two
      // char pointers would compare addresses.
      std::vector<std::string> request = {api,
                                          "1",
                                          api == std::string("TARN.Ondel.Property") ? "set" : "start",
                                          "files=" + JsonArray(c.items),
                                          "dir_paths=" + JsonArray(folders),
                                          std::string("mode=") + c.mode};
      EXPECT_EQ(tarntest::Call(config_, admin_.name, request).out, refused) << api;
    }
  }
  EXPECT_EQ(ModeOf(FileOf(top, 0)), 0600u);
}

TEST_F(PropertySet, EmptyRequestSucceedsAndAnotherUsersTaskIsNotSeen) {
  const CallResult started = Set(alice_.name, {}, {}, {"mode=-1"});
  const std::string id = started.reply["data"]["taskid"].asString();
  // Asked before alice collects her result, while the record still exists. The administrator gets
  // the same answer as for a task that is gone.
  EXPECT_EQ(Status(admin_.name, id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
  // Also shows that the administrator's question did not use up alice's one full reply.
  EXPECT_EQ(Finished(alice_.name, id)["data"]["result"].asString(), "success");
}

// Eight workers walk a tree of files in a few hundred nanoseconds each: the
// trees below are large enough that a walk still runs when the next
// request process reaches it, under a sanitizer and a loaded machine too.
const int kLongWalkFiles = 150000;

TEST_F(PropertySet, StopEndsARunningWalkAndTheRecordGoes) {
  const std::string top = MakeTree("big", kLongWalkFiles, 0600);
  const CallResult started = Set(admin_.name, {"/data"}, {top}, {"mode=0640", "posix_mode_recur=true"});
  const std::string id = started.reply["data"]["taskid"].asString();
  // Waits for a first path, so that "stop" meets a walk in progress and not a child that has yet
  // to begin.
  ASSERT_TRUE(Walking(admin_.name, id));
  const CallResult stopped = tarntest::Call(config_, admin_.name, {"TARN.Ondel.Property", "1", "stop", "taskid=" + id});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.out;
  EXPECT_EQ(stopped.reply["data"]["result"].asString(), "cancel");
  EXPECT_TRUE(stopped.reply["data"]["finished"].asBool());
  const int pid = stopped.reply["data"]["pid"].asInt();
  ASSERT_GT(pid, 0);
  // The reply to "stop" may come before the child has exited, so its end is awaited separately, on
  // a clock that changes of the system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (tarntest::ProcessRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(tarntest::ProcessRunning(pid)) << "the child ended within a second";
  EXPECT_EQ(Status(admin_.name, id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
  int changed = 0;
  // Adds one for each file that already has the new mode; a walk that ran to its end would give
  // all 150000.
  for (int i = 0; i < kLongWalkFiles; ++i) changed += ModeOf(FileOf(top, i)) == 0640u;
  EXPECT_LT(changed, kLongWalkFiles) << "the walk ended early";
}

TEST_F(PropertySet, AKilledChildLeavesEveryFileUnchangedOrChangedAsAsked) {
  const std::string top = MakeTree("big", kLongWalkFiles, 0600);
  const CallResult started = Set(admin_.name, {"/data"}, {top}, {"mode=0640", "posix_mode_recur=true"});
  const std::string id = started.reply["data"]["taskid"].asString();
  // Killed as soon as it has changed its first file, while it walks.
  int pid = 0;
  for (int poll = 0; poll < 200 && pid == 0; ++poll) {
    const Json::Value state = Status(admin_.name, id).reply["data"];
    // Checked on every poll, since a walk that had finished would leave nothing to kill and the
    // test would prove nothing.
    ASSERT_FALSE(state["finished"].asBool()) << "the walk ended before it could be killed: " << state;
    if (state["applyPath"].isString() && !state["applyPath"].asString().empty()) pid = state["data"]["pid"].asInt();
  }
  // Has to stop the test before the kill below: pid is still 0 if no path was seen, and kill with
  // 0 signals the caller's whole process group.
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the child gets no chance to record a result or tidy up.
  kill(pid, SIGKILL);
  for (int i = 0; i < kLongWalkFiles; ++i) {
    const mode_t mode = ModeOf(FileOf(top, i));
    // Only the old and the new mode are allowed; a third value would mean that a file was left
    // halfway through its change.
    ASSERT_TRUE(mode == 0600u || mode == 0640u) << i << " " << std::oct << mode;
  }
  // "status" notices the child is gone and reports the task failed, once.
  const Json::Value lost = Finished(admin_.name, id);
  EXPECT_EQ(lost["data"]["result"], "fail") << lost;
  EXPECT_EQ(lost["data"]["errno"]["code"], 460) << lost;
  EXPECT_EQ(Status(admin_.name, id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
  // Anything else still works: a new request is served.
  const CallResult again = Set(admin_.name, {"/data"}, {top}, {"mode=0640", "posix_mode_recur=true"});
  EXPECT_EQ(Finished(admin_.name, again.reply["data"]["taskid"].asString())["data"]["result"].asString(), "success");
}

}  // namespace
