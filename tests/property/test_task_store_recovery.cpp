// The task store when its files are damaged or its file system is full:
// "set" through `tarn-webapi call`, as a client sees it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ctime>

#include "loop_mount.h"
#include "tarn/json_text.h"
#include "tarn/task_child.h"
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

  // sql run on user's tasks.db by the command-line shell, as that user; it
  // waits for a write of the child that runs meanwhile instead of failing.
  std::string Sql(const tarntest::TestUser& user, const std::string& sql) {
    tarntest::RunOptions as;
    as.as = &user;
    const std::string db = dir_ / ("state/tasks/" + std::to_string(user.uid) + "/tasks.db");
    const tarntest::RunResult r = tarntest::Run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db, sql}, as);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // A "set" of user's whose child has ended and stored its outcome, which
  // no "status" has read.
  std::string FinishedSet(const tarntest::TestUser& user) {
    const CallResult r =
        tarntest::Call(config_, user.name,
                       {kApi, "1", "set", "files=[\"/nowhere/x\"]", "dir_paths=[\"/nowhere\"]", "mode=-1"}, options_);
    const std::string id = r.reply["data"]["taskid"].asString();
    EXPECT_FALSE(id.empty()) << r.out;
    for (int i = 0; i < 500 && Sql(user, "SELECT finished FROM tasks WHERE id = '" + id + "'") == "0\n"; ++i)
      usleep(10000);
    return id;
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

// The first uid from start up that no account has.
long FreeUidFrom(long start) {
  long uid = start;
  while (getpwuid(static_cast<uid_t>(uid)) != nullptr) ++uid;
  return uid;
}

// An account of this test's own, removed again however the test ends.
class OwnAccount {
 public:
  // A uid of -1 lets the system choose one.
  OwnAccount(const std::string& name, long uid) : name_(name) {
    tarntest::RunAccountTool({"/usr/sbin/userdel", name});
    std::vector<std::string> add = {"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin"};
    if (uid >= 0) add.insert(add.end(), {"-o", "-u", std::to_string(uid)});
    add.push_back(name);
    made_ = tarntest::RunAccountTool(add).exitCode == 0 && tarntest::FindUser(name, &user_);
  }
  ~OwnAccount() { tarntest::RunAccountTool({"/usr/sbin/userdel", name_}); }
  bool made() const { return made_; }
  const tarntest::TestUser& user() const { return user_; }

 private:
  std::string name_;
  tarntest::TestUser user_;
  bool made_ = false;
};

// A uid that passes to another account does not hand over the task folder:
// the new account's "status" finds nothing of the old one's, the folder is
// set aside (root's, logged) and a new one recorded for it. The same name
// on the same uid again is the same account, and a folder made before
// folders had a record is taken as the uid's account's.
TEST_F(TaskStoreRecovery, AFolderGoesWithItsAccountNotWithItsUid) {
  TARN_REQUIRE_ROOT();
  struct {
    const char* what;
    const char* second;  // the account that holds the uid afterwards
    bool dropRecord;     // the folder as an older version left it
    bool inherited;
  } cases[] = {
      {"another account on the uid", "tarn_t_task2", false, false},
      {"the same name re-created", "tarn_t_task1", false, true},
      {"a folder without a record", "tarn_t_task1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long uid = -1;
    std::string id;
    {
      // Not the uid the system hands out next: that one another test's new
      // account may take while the uid is free between the two accounts
      // here, and the second would then share it.
      OwnAccount first("tarn_t_task1", FreeUidFrom(30000));
      ASSERT_TRUE(first.made());
      uid = first.user().uid;
      id = FinishedSet(first.user());
    }
    OwnAccount second(c.second, uid);
    ASSERT_TRUE(second.made());
    const std::string tasks = dir_ / "state/tasks";
    const std::string record = tasks + "/" + std::to_string(uid) + ".account";
    if (c.dropRecord) {
      ASSERT_EQ(unlink(record.c_str()), 0);
    }
    tarntest::WriteFile(log_, "", 0666);

    const CallResult status = tarntest::Call(config_, c.second, {kApi, "1", "status", "taskid=" + id}, options_);
    if (c.inherited) {
      EXPECT_EQ(status.reply["data"]["data"]["result"], "fail") << status.out;
      EXPECT_EQ(tarntest::ReadFile(log_), "");
    } else {
      EXPECT_EQ(status.out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
      std::string aside;
      for (const std::string& name : Names(tasks)) {
        if (name.rfind(std::to_string(uid) + ".set-aside-", 0) == 0 && name.find(".account") == std::string::npos)
          aside = name;
      }
      ASSERT_FALSE(aside.empty());
      struct stat st;
      ASSERT_EQ(stat((tasks + "/" + aside).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << "out of the new account's reach";
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(tarntest::ReadFile(tasks + "/" + aside + ".account"), "tarn_t_task1\n");
      EXPECT_EQ(tarntest::ReadLines(log_),
                std::vector<std::string>{"task store: " + tasks + "/" + std::to_string(uid) +
                                         " belonged to the account tarn_t_task1, not to tarn_t_task2; set aside as " +
                                         tasks + "/" + aside});
      tarntest::Run({"/bin/rm", "-rf", tasks + "/" + aside, tasks + "/" + aside + ".account"});
    }
    EXPECT_EQ(tarntest::ReadFile(record), std::string(c.second) + "\n");
    tarntest::Run({"/bin/rm", "-rf", tasks + "/" + std::to_string(uid), record});
  }
}

// Outcomes nobody asked for are removed when a later task is made, once
// task_outcome_seconds have passed (0 here: any of an earlier moment).
TEST_F(TaskStoreRecovery, AnOutcomeNobodyAskedForIsRemovedInTime) {
  TarnAccount account;
  ASSERT_TRUE(TarnAccountByName(self_, &account));
  const tarntest::TestUser self{self_, account.uid, account.gid};
  for (const char* keep : {"", "task_outcome_seconds = 0\n"}) {
    SCOPED_TRACE(keep);
    config_ = tarntest::WriteTestConfig(dir_, keep);
    const std::string id = FinishedSet(self);
    sleep(1);  // finished at an earlier second
    FinishedSet(self);
    const CallResult status = Status(id);
    if (*keep == '\0') {
      EXPECT_EQ(status.reply["data"]["data"]["result"], "fail") << "kept for an hour: " << status.out;
    } else {
      EXPECT_EQ(status.out, "{\"success\":true,\"data\":{\"finished\":true}}\n");
    }
  }
}

// Which records the sweep takes, by the default hour: finished ones of a
// background child, and those whose child ended without a result; never a
// running one, nor one without a child (a search's, which changes name).
TEST_F(TaskStoreRecovery, TheSweepTakesOnlyOutcomesOfChildrenOlderThanTheKeepingTime) {
  TarnAccount account;
  ASSERT_TRUE(TarnAccountByName(self_, &account));
  const tarntest::TestUser self{self_, account.uid, account.gid};
  FinishedSet(self);  // makes the store
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  Json::Value alive = TarnTaskChildValue(getpid());
  Json::Value ended = alive;
  ended["pid"] = static_cast<int>(gone);
  const long long now = time(nullptr);
  struct {
    const char* id;
    long long finished;
    long long created;
    Json::Value child;
    bool kept;
  } cases[] = {
      {"a1", now - 7200, now - 7300, alive, false},         // finished two hours ago
      {"a2", now - 60, now - 7300, alive, true},            // a minute ago
      {"a3", 1, now - 7200, alive, false},                  // by an older version, made two hours ago
      {"a4", 1, now - 60, alive, true},                     // ... a minute ago
      {"a5", now - 7200, now - 7300, Json::Value(), true},  // a search's
      {"a6", 0, now - 7200, ended, false},                  // its child ended without a result
      {"a7", 0, now - 7200, alive, true},                   // still running
      {"a8", 0, now - 60, ended, true},                     // ended a moment ago: for "status" to tell
  };
  std::string plant = "BEGIN;";
  for (const auto& c : cases) {
    plant += "INSERT INTO tasks VALUES('" + std::string(c.id) + "', " + std::to_string(c.finished) + ", " +
             std::to_string(c.created) + ");";
    plant += "INSERT INTO properties VALUES('" + std::string(c.id) + "', 'data', '{}');";
    if (!c.child.isNull())
      plant +=
          "INSERT INTO properties VALUES('" + std::string(c.id) + "', 'child', '" + TarnJsonCompact(c.child) + "');";
  }
  Sql(self, plant + "COMMIT;");
  FinishedSet(self);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Sql(self, "SELECT count(*) FROM tasks WHERE id = '" + std::string(c.id) + "'"), c.kept ? "1\n" : "0\n");
    EXPECT_EQ(Sql(self, "SELECT count(*) > 0 FROM properties WHERE task = '" + std::string(c.id) + "'"),
              c.kept ? "1\n" : "0\n");
  }
}

}  // namespace
