// The task store when its files are damaged or its file system is full:
// "set" through `tarn-webapi call`, as a client sees it.
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop_mount.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

using tarntest::CallResult;

const char kApi[] = "TARN.Ondel.Property";

class TaskStoreRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = TarnProcessUserName();
    if (self_.empty()) GTEST_SKIP() << "no user name";
    log_ = dir_ / "calls.log";
    options_.environment = {"TARN_LOG_FILE=" + log_};
  }

  // A "set" whose background child fails at once (no such folder): all it
  // needs is a task.
  CallResult Set() {
    return tarntest::Call(
        config_, self_, {kApi, "1", "set", "files=[\"/nowhere/x\"]", "dir_paths=[\"/nowhere\"]", "mode=-1"}, options_);
  }
  CallResult Status(const std::string& id) {
    return tarntest::Call(config_, self_, {kApi, "1", "status", "taskid=" + id}, options_);
  }

  // Polls until the task's outcome has been handed out (its child is done).
  void WaitUntilReported(const std::string& id) {
    for (int i = 0; i < 500 && !Status(id).reply["data"]["finished"].asBool(); ++i) usleep(10000);
  }

  std::string TaskFolder() const {
    TarnAccount account;
    EXPECT_TRUE(TarnAccountByName(self_, &account));
    return dir_ / ("state/tasks/" + std::to_string(account.uid));
  }

  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d)) names.push_back(entry->d_name);
    closedir(d);
    return names;
  }

  tarntest::TempDir dir_;
  std::string config_ = tarntest::WriteTestConfig(dir_);
  std::string self_;
  std::string log_;
  tarntest::RunOptions options_;
};

// Garbage over tasks.db: the next "set" moves it aside, says where in one
// line, and works on a new store.
TEST_F(TaskStoreRecovery, ADamagedStoreIsMovedAsideAndTheNextSetWorks) {
  const CallResult first = Set();
  ASSERT_EQ(first.reply["data"]["running"], 1);
  WaitUntilReported(first.reply["data"]["taskid"].asString());
  const std::string db = TaskFolder() + "/tasks.db";
  const std::string garbage(8192, 'x');
  for (const char* suffix : {"", "-wal"}) tarntest::WriteFile(db + suffix, garbage, 0600);
  tarntest::WriteFile(log_, "", 0666);

  const CallResult again = Set();
  EXPECT_EQ(again.reply["data"]["running"], 1) << again.out;
  std::string aside;
  for (const std::string& name : Names(TaskFolder())) {
    if (name.rfind("tasks.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos)
      aside = name;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(tarntest::ReadFile(TaskFolder() + "/" + aside), garbage) << "kept for whoever looks";
  const std::vector<std::string> lines = tarntest::ReadLines(log_);
  ASSERT_EQ(lines.size(), 1u) << tarntest::ReadFile(log_);
  EXPECT_EQ(lines[0], "task store: " + db + " was damaged (file is not a database); moved to " + TaskFolder() + "/" +
                          aside + ", starting a new one");
  EXPECT_EQ(Set().reply["data"]["running"], 1) << "and stays usable";
}

// A full file system: "set" answers 461; a finished task whose removal
// cannot be stored is not handed out (461 again), and once there is room
// its outcome comes once. With 1 KiB blocks SQLite's shared memory could not
// grow into its holes, and every request that opened the store died of
// SIGBUS.
TEST_F(TaskStoreRecovery, AFullFileSystemAnswers461AndAnOutcomeComesOnce) {
  TARN_REQUIRE_ROOT();
  for (const int blockSize : {1024, 4096}) {
    SCOPED_TRACE(blockSize);
    const std::string where = dir_ / "state";
    tarntest::LoopMount state(dir_ / "image", where, 8 << 20, blockSize);
    if (!state.mounted()) GTEST_SKIP() << "no loop-mounted ext4 here";
    const CallResult before = Set();
    ASSERT_EQ(before.reply["data"]["running"], 1) << before.out;
    const std::string id = before.reply["data"]["taskid"].asString();
    ASSERT_TRUE(state.Fill("filler"));

    // Refused either way, nothing started: by the task store, or, when the
    // store still found room (its write-ahead log reuses the space it has
    // once a checkpoint is through), by the change's journal, written next.
    const CallResult refused = Set();
    EXPECT_EQ(refused.exitCode, 1) << "killed: " << refused.out << refused.err;
    const std::string byStore =
        "{\"success\":false,\"error\":{\"code\":461,\"detail\":{\"reason\":\"task store full\"}}}\n";
    const std::string byJournal =
        "{\"success\":false,\"error\":{\"code\":462,\"detail\":{\"reason\":\"journal full\"}}}\n";
    EXPECT_TRUE(refused.out == byStore || refused.out == byJournal) << refused.out;

    // The child ends at once (its folder does not exist), with or without
    // storing its result; either way its outcome waits for room.
    CallResult held;
    for (int i = 0; i < 300; ++i) {
      held = Status(id);
      ASSERT_NE(held.exitCode, -1) << "killed: " << held.err;
      if (held.reply["error"]["code"] == 461) break;
      ASSERT_EQ(held.reply["data"]["finished"], false) << "handed out while it cannot be removed: " << held.out;
      usleep(10000);
    }
    EXPECT_EQ(held.reply["error"]["code"], 461) << held.out;
    EXPECT_EQ(Status(id).out, held.out) << "and again";

    ASSERT_EQ(unlink((where + "/filler").c_str()), 0);
    const CallResult outcome = Status(id);
    EXPECT_EQ(outcome.reply["data"]["finished"], true) << outcome.out;
    EXPECT_EQ(outcome.reply["data"]["data"]["result"], "fail") << outcome.out;
    EXPECT_EQ(Status(id).out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
  }
}

}  // namespace
