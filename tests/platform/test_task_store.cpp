// The task store across processes: what one process writes another sees at
// once, updates are all or nothing, removal is final, a task object keeps
// working in a forked child, users cannot reach each other's tasks, and
// neither a killed writer nor a full disk corrupts what is stored.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "ondel/property_handler.h"
#include "tarn/process.h"
#include "tarn/task.h"
#include "tarn/task_child.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using tarntest::InUserProcess;
using tarntest::TaskStoreEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

class TaskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = tarntest::SelfUser();
    ASSERT_FALSE(user_.empty());
    ASSERT_EQ(TarnTaskStorePrepare(user_.c_str()), 0);
  }
  std::unique_ptr<VRK::Task> NewTask() { return std::unique_ptr<VRK::Task>(new VRK::Task(user_.c_str(), nullptr)); }
  std::unique_ptr<VRK::Task> Find(const std::string& id) {
    return std::unique_ptr<VRK::Task>(VRK::TaskMgr(user_.c_str()).getTask(id.c_str()));
  }
  std::string user_;
};

TEST_F(TaskStore, NewTasksHaveDistinct128BitIdsAndOnlyIssuedIdsAreFound) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto task = NewTask();
    EXPECT_TRUE(std::regex_match(task->getTaskId(), std::regex("[0-9a-f]{32}"))) << task->getTaskId();
    ids.insert(task->getTaskId());
    EXPECT_NE(Find(task->getTaskId()), nullptr);
  }
  EXPECT_EQ(ids.size(), 20u);
  for (const char* id : {"", "0123456789abcdef0123456789abcdef", "../../etc/passwd", "' OR 1=1 --"}) {
    EXPECT_EQ(Find(id), nullptr) << id;
  }
  EXPECT_EQ(VRK::TaskMgr(user_.c_str()).getTask(nullptr), nullptr);
}

// A store whose pages are damaged after it was opened (the header still
// reads as a database): the operation that meets the damage fails, the
// store is moved aside, and the next operation works on a new one.
TEST_F(TaskStore, DamageFoundByAStatementReplacesTheStore) {
  {
    // Enough writes for SQLite to checkpoint its log into the database.
    auto task = NewTask();
    for (int i = 0; i < 1500; ++i)
      task->setProperty("applyPath", Json::Value(std::string(200, 'p') + std::to_string(i)));
  }
  const std::string folder = TarnTaskStoreFolder(geteuid());
  const std::string db = folder + "/tasks.db";
  ASSERT_EQ(InUserProcess(user_, [&] { return Json::Value(NewTask()->exists()); }), true);  // closes ours: a fork
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  ASSERT_GE(st.st_size, 3 * 4096) << "checkpointed";
  {
    // The tasks table's root page, and the log that would hide it.
    const std::string garbage(4096, 'x');
    const int fd = open(db.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), 4096), 4096);
    close(fd);
    tarntest::WriteFile(db + "-wal", garbage, 0600);
  }
  const Json::Value afterwards = InUserProcess(user_, [&] {
    Json::Value result;
    result["met"] = NewTask()->exists();
    result["next"] = NewTask()->exists();
    return result;
  });
  EXPECT_EQ(afterwards["met"], false) << afterwards;
  EXPECT_EQ(afterwards["next"], true) << afterwards;
  bool aside = false;
  DIR* d = opendir(folder.c_str());
  while (dirent* entry = d != nullptr ? readdir(d) : nullptr) {
    aside = aside || std::string(entry->d_name).rfind("tasks.db.damaged-", 0) == 0;
  }
  if (d != nullptr) closedir(d);
  EXPECT_TRUE(aside);
}

TEST_F(TaskStore, ValuesWrittenInOneProcessAreSeenInAnotherAtOnce) {
  auto task = NewTask();
  const std::string id = task->getTaskId();
  Json::Value data;
  data["taskid"] = id;
  data["pid"] = 42;
  ASSERT_NE(task->setProperty("data", data), 0);
  EXPECT_TRUE(task->getProperty("applyPath").isNull()) << "never stored";

  const Json::Value seen = InUserProcess(user_, [&] {
    Json::Value out;
    std::unique_ptr<VRK::Task> other(VRK::TaskMgr(user_.c_str()).getTask(id.c_str()));
    if (!other) return out;
    out["data"] = other->getProperty("data");
    other->setProperty("applyPath", Json::Value("/share/a\nb \xff"));
    other->setProperty("applyPath", Json::Value("/share/c"));  // replaces the first
    return out;
  });
  EXPECT_EQ(seen["data"], data);
  EXPECT_EQ(task->getProperty("applyPath"), Json::Value("/share/c"));
  EXPECT_FALSE(task->isFinished());
}

TEST_F(TaskStore, AnUpdateIsSeenWholeOrNotAtAll) {
  auto task = NewTask();
  const std::string id = task->getTaskId();
  auto look = [&] {
    return InUserProcess(user_, [&] {
      std::unique_ptr<VRK::Task> other(VRK::TaskMgr(user_.c_str()).getTask(id.c_str()));
      Json::Value out;
      out["a"] = other->getProperty("a");
      out["b"] = other->getProperty("b");
      out["finished"] = other->isFinished();
      return out;
    });
  };
  ASSERT_NE(task->beginUpdate(), 0);
  ASSERT_NE(task->setProperty("a", Json::Value(1)), 0);
  ASSERT_NE(task->setProperty("b", Json::Value(2)), 0);
  EXPECT_NE(task->endUpdate(), 0);
  Json::Value after = look();
  EXPECT_EQ(after["a"], 1);
  EXPECT_EQ(after["b"], 2);

  // A failed write inside the bracket discards the whole group.
  ASSERT_NE(task->beginUpdate(), 0);
  task->setProperty("a", Json::Value(10));
  EXPECT_EQ(task->setProperty(nullptr, Json::Value(0)), 0);
  EXPECT_EQ(task->endUpdate(), 0);
  EXPECT_EQ(look()["a"], 1);

  // A fork in the middle of an update closes the connection under it: the
  // update is lost as a whole and endUpdate() says so.
  ASSERT_NE(task->beginUpdate(), 0);
  task->setProperty("a", Json::Value(5));
  EXPECT_EQ(tarntest::InChild([] { return 0; }), 0);
  EXPECT_EQ(task->endUpdate(), 0);
  EXPECT_EQ(look()["a"], 1);

  // finish() ends the update it is part of.
  ASSERT_NE(task->beginUpdate(), 0);
  task->setProperty("b", Json::Value(20));
  EXPECT_NE(task->finish(false), 0);
  after = look();
  EXPECT_EQ(after["b"], 20);
  EXPECT_EQ(after["finished"], true);
}

// A reader that polls while updates come and go: each update writes "a"
// and then "b", with a pause between them, so a reader that sees the new
// "a" and then an older "b" has seen half of an update.
TEST_F(TaskStore, AReaderPollingDuringUpdatesNeverSeesHalfOfOne) {
  const int rounds = 40;
  auto task = NewTask();
  const std::string id = task->getTaskId();
  const pid_t reader = fork();
  if (reader == 0) {
    std::unique_ptr<VRK::Task> other(VRK::TaskMgr(user_.c_str()).getTask(id.c_str()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const Json::Value a = other->getProperty("a");
      const Json::Value b = other->getProperty("b");
      const int seenA = a.isNull() ? -1 : a.asInt();
      const int seenB = b.isNull() ? -1 : b.asInt();
      if (seenB < seenA) _exit(3);
      if (seenB == rounds - 1) _exit(0);
      if (std::chrono::steady_clock::now() > deadline) _exit(4);
    }
  }
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NE(task->beginUpdate(), 0);
    task->setProperty("a", Json::Value(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    task->setProperty("b", Json::Value(round));
    ASSERT_NE(task->endUpdate(), 0);
  }
  EXPECT_EQ(tarntest::WaitForExit(reader, std::chrono::seconds(40)), 0) << "3: half an update seen, 4: timed out";
}

TEST_F(TaskStore, RemovalIsFinalForEveryProcess) {
  auto task = NewTask();
  const std::string id = task->getTaskId();
  ASSERT_NE(task->setProperty("data", Json::Value("x")), 0);
  std::unique_ptr<VRK::Task> second = Find(id);
  ASSERT_NE(second, nullptr);

  EXPECT_TRUE(task->remove());
  EXPECT_EQ(Find(id), nullptr);
  EXPECT_TRUE(second->getProperty("data").isNull());
  EXPECT_FALSE(second->isFinished());
  EXPECT_EQ(second->setProperty("applyPath", Json::Value("/late")), 0);
  EXPECT_EQ(second->finish(false), 0);
  ASSERT_NE(second->beginUpdate(), 0);
  EXPECT_EQ(second->setProperty("data", Json::Value("back")), 0);
  EXPECT_EQ(second->endUpdate(), 0);
  const Json::Value fromChild = InUserProcess(user_, [&] {
    VRK::Task late(user_.c_str(), id.c_str());
    Json::Value out;
    out["set"] = late.setProperty("data", Json::Value("again"));
    out["finish"] = late.finish(false);
    out["found"] = VRK::TaskMgr(user_.c_str()).getTask(id.c_str()) != nullptr;
    return out;
  });
  EXPECT_EQ(fromChild["set"], 0);
  EXPECT_EQ(fromChild["finish"], 0);
  EXPECT_EQ(fromChild["found"], false);
  EXPECT_EQ(Find(id), nullptr);
  EXPECT_TRUE(second->getProperty("data").isNull());
}

// The way "set" uses it: the object made before the fork goes on working in
// the detached child, which has none of the parent's descriptors, and in the
// parent after it.
TEST_F(TaskStore, ATaskObjectKeepsWorkingInADetachedChildAndInItsParent) {
  auto task = NewTask();
  ASSERT_NE(task->setProperty("applyPath", Json::Value("/before")), 0);  // the connection is open now
  const pid_t pid = QLIBCProcForkEx(TARN_FORK_NEW_SESSION | TARN_FORK_DETACH);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (TarnTaskWaitForData(task.get(), "data", 10) == 0) _exit(1);
    if (task->setProperty("applyPath", Json::Value("/child")) == 0) _exit(2);
    if (task->beginUpdate() == 0 || task->setProperty("data", Json::Value("final")) == 0) _exit(3);
    _exit(task->finish(false) != 0 ? 0 : 4);
  }
  Json::Value first;
  first["pid"] = pid;
  ASSERT_NE(task->beginUpdate(), 0);
  task->setProperty("data", first);
  EXPECT_NE(task->endUpdate(), 0);
  EXPECT_EQ(tarntest::WaitForExit(pid, std::chrono::seconds(20)), 0);
  EXPECT_EQ(task->getProperty("data"), Json::Value("final"));
  EXPECT_EQ(task->getProperty("applyPath"), Json::Value("/child"));
  EXPECT_TRUE(task->isFinished());
  EXPECT_NE(task->setProperty("applyPath", Json::Value("/parent again")), 0);
}

TEST_F(TaskStore, WaitsEndWhenTheValueArrivesWhenTheLimitPassesOrWhenTheRecordGoes) {
  using Clock = std::chrono::steady_clock;
  auto task = NewTask();
  const std::string id = task->getTaskId();
  ASSERT_NE(task->setProperty("data", Json::Value("no object")), 0);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(TarnTaskWaitForDataKey(task.get(), "data", "pid", 1), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_NE(TarnTaskWaitForData(task.get(), "data", 1), 0);

  // Another process writes the member a moment later.
  const pid_t writer = fork();
  if (writer == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Json::Value data;
    data["taskid"] = id;
    data["pid"] = 7;
    _exit(VRK::Task(user_.c_str(), id.c_str()).setProperty("data", data) != 0 ? 0 : 1);
  }
  start = Clock::now();
  EXPECT_NE(TarnTaskWaitForDataKey(task.get(), "data", "pid", 30), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(tarntest::WaitForExit(writer, std::chrono::seconds(10)), 0);

  // A removed record will never get the value: no point waiting.
  ASSERT_TRUE(task->remove());
  start = Clock::now();
  EXPECT_EQ(TarnTaskWaitForData(task.get(), "applyPath", 30), 0);
  EXPECT_EQ(TarnTaskWaitForDataKey(task.get(), "data", "pid", 30), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// SIGKILL at random moments of large writes: the value read afterwards is
// always one of the two complete values.
TEST_F(TaskStore, AWriterKilledInTheMiddleOfAWriteLeavesTheOldOrTheNewValue) {
  auto task = NewTask();
  const std::string id = task->getTaskId();
  const Json::Value a(std::string(1 << 20, 'a'));
  const Json::Value b(std::string(1 << 20, 'b'));
  ASSERT_NE(task->setProperty("applyPath", a), 0);
  std::mt19937 random(12345);
  int sawA = 0;
  int sawB = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t writer = fork();
    if (writer == 0) {
      VRK::Task mine(user_.c_str(), id.c_str());
      for (int i = 0;; ++i) mine.setProperty("applyPath", i % 2 == 0 ? b : a);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    const Json::Value now = task->getProperty("applyPath");
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.asString().size() << " bytes";
    (now == a ? sawA : sawB)++;
  }
  EXPECT_GT(sawA + sawB, 0);
  EXPECT_NE(task->setProperty("data", Json::Value("still writable")), 0);
}

class ProgressWriter : public Ondel::OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;
  void Adopt(VRK::Task* task) { SetCurrentTask(task); }
};

// As root: a user's folder on a tmpfs of 256 KiB filled to the last byte.
// Writes fail (progress with its log line), and what was stored before is
// still there once space is back.
TEST(TaskStoreFullDisk, WritesFailWithTheLogLineAndStoredValuesSurvive) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  ASSERT_EQ(TarnTaskStorePrepare(alice.name.c_str()), 0);
  const std::string folder = TarnTaskStoreFolder(alice.uid);
  const std::string options =
      "size=256k,mode=0700,uid=" + std::to_string(alice.uid) + ",gid=" + std::to_string(alice.gid);
  if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  const std::string log = TaskStoreEnvironment::Dir() / "full-disk.log";
  tarntest::WriteFile(log, "", 0666);  // written by alice's processes
  setenv("TARN_LOG_FILE", log.c_str(), 1);

  const Json::Value made = InUserProcess(alice.name, [&] {
    VRK::Task task(alice.name.c_str(), nullptr);
    Json::Value out;
    Json::Value data;
    data["taskid"] = task.getTaskId();
    data["result"] = "success";
    out["begin"] = task.beginUpdate();
    task.setProperty("data", data);
    out["finish"] = task.finish(false);
    out["progress"] = task.setProperty("applyPath", Json::Value("/kept"));
    out["id"] = task.getTaskId();
    out["data"] = data;
    return out;
  });
  ASSERT_EQ(made["finish"], 1) << made.toStyledString();
  ASSERT_EQ(made["progress"], 1);
  const std::string id = made["id"].asString();

  // Fill what is left, to the byte.
  const std::string filler = folder + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }

  const Json::Value full = InUserProcess(alice.name, [&] {
    Json::Value out;
    TARN::APIIdentity who;
    who.loginUser = alice.name;
    TARN::APIRequest request("TARN.Ondel.Property", 1, "set", Json::Value(Json::objectValue), {}, who);
    TARN::APIResponse response;
    ProgressWriter handler(&request, &response);
    handler.Adopt(VRK::TaskMgr(alice.name.c_str()).getTask(id.c_str()));
    if (handler.CurrentTask() == nullptr) return out;
    handler.WriteProgress(std::string(64 * 1024, 'p').c_str());
    VRK::Task* task = handler.CurrentTask();
    out["found"] = true;
    out["big"] = task->setProperty("applyPath", Json::Value(std::string(64 * 1024, 'q')));
    out["begin"] = task->beginUpdate();
    task->setProperty("data", Json::Value(std::string(64 * 1024, 'd')));
    out["finish"] = task->finish(false);
    return out;
  });
  ASSERT_EQ(full["found"], true) << full.toStyledString();
  EXPECT_EQ(full["big"], 0);
  EXPECT_EQ(full["finish"], 0);
  bool logged = false;
  bool causeNamed = false;
  for (const std::string& line : tarntest::ReadLines(log)) {
    logged |= line == "TARN.Ondel.Property (665) Failed to write applyPath.";
    causeNamed |= line.find("disk is full") != std::string::npos;
  }
  EXPECT_TRUE(logged) << tarntest::ReadFile(log);
  EXPECT_TRUE(causeNamed) << "the store's own line names the cause:\n" << tarntest::ReadFile(log);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  const Json::Value after = InUserProcess(alice.name, [&] {
    Json::Value out;
    std::unique_ptr<VRK::Task> task(VRK::TaskMgr(alice.name.c_str()).getTask(id.c_str()));
    if (!task) return out;
    out["data"] = task->getProperty("data");
    out["applyPath"] = task->getProperty("applyPath");
    out["finished"] = task->isFinished();
    out["writable"] = task->setProperty("applyPath", Json::Value("/again"));
    return out;
  });
  EXPECT_EQ(after["data"], made["data"]);
  EXPECT_EQ(after["applyPath"], "/kept");
  EXPECT_EQ(after["finished"], true);
  EXPECT_EQ(after["writable"], 1);
  unsetenv("TARN_LOG_FILE");
}

// As root with two users: neither the store nor the file system lets one
// reach the other's tasks.
TEST(TaskStorePrivacy, AUserCannotReachAnotherUsersTasks) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  ASSERT_EQ(TarnTaskStorePrepare(alice.name.c_str()), 0);
  ASSERT_EQ(TarnTaskStorePrepare(bob.name.c_str()), 0);
  const std::string folder = TarnTaskStoreFolder(alice.uid);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice.uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const Json::Value made = InUserProcess(alice.name, [&] {
    VRK::Task task(alice.name.c_str(), nullptr);
    task.setProperty("data", Json::Value("alice's"));
    Json::Value out;
    out["id"] = task.getTaskId();
    return out;
  });
  const std::string id = made["id"].asString();
  ASSERT_FALSE(id.empty());

  const Json::Value tried = InUserProcess(bob.name, [&] {
    Json::Value out;
    out["asBob"] = VRK::TaskMgr(bob.name.c_str()).getTask(id.c_str()) != nullptr;
    out["asAlice"] = VRK::TaskMgr(alice.name.c_str()).getTask(id.c_str()) != nullptr;
    VRK::Task forged(alice.name.c_str(), id.c_str());
    out["write"] = forged.setProperty("data", Json::Value("bob's"));
    out["remove"] = forged.remove();
    out["list"] = opendir(folder.c_str()) != nullptr;
    out["read"] = open((folder + "/tasks.db").c_str(), O_RDONLY) >= 0;
    out["create"] = open((folder + "/planted").c_str(), O_WRONLY | O_CREAT, 0600) >= 0;
    return out;
  });
  for (const char* what : {"asBob", "asAlice", "list", "read", "create", "remove"}) {
    EXPECT_EQ(tried[what], false) << what;
  }
  EXPECT_EQ(tried["write"], 0);

  const Json::Value still = InUserProcess(alice.name, [&] {
    std::unique_ptr<VRK::Task> task(VRK::TaskMgr(alice.name.c_str()).getTask(id.c_str()));
    return task ? task->getProperty("data") : Json::Value();
  });
  EXPECT_EQ(still, "alice's");

  // A user's own process checks the user's folder too (a request of a host
  // that is not root), passing through the tasks folder it may only search.
  const Json::Value prepared =
      InUserProcess(alice.name, [&] { return Json::Value(TarnTaskStorePrepare(alice.name.c_str())); });
  EXPECT_EQ(prepared, 0);
}

// A folder in a user's place that is not theirs alone is refused, and
// nothing is written into it.
TEST(TaskStorePrivacy, AFolderThatIsNotTheUsersOwnIsRefusedAndLeftUntouched) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  ASSERT_EQ(TarnTaskStorePrepare(alice.name.c_str()), 0);  // makes the tasks folder
  const std::string folder = TarnTaskStoreFolder(bob.uid);
  const std::string elsewhere = TaskStoreEnvironment::Dir() / "bobs-elsewhere";
  const std::string log = TaskStoreEnvironment::Dir() / "refused.log";
  setenv("TARN_LOG_FILE", log.c_str(), 1);

  struct Case {
    const char* what;
    std::function<void()> stage;
    std::string inspect;  // the folder whose contents must stay empty
  } cases[] = {
      {"owned by alice",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(chown(folder.c_str(), alice.uid, alice.gid), 0);
       },
       folder},
      {"open to others",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
         ASSERT_EQ(chown(folder.c_str(), bob.uid, bob.gid), 0);
         ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
       },
       folder},
      {"a link to bob's folder",
       [&] {
         ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(chown(elsewhere.c_str(), bob.uid, bob.gid), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
       },
       elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(log.c_str());
    tarntest::Run({"/bin/rm", "-rf", folder});
    c.stage();
    EXPECT_EQ(TarnTaskStorePrepare(bob.name.c_str()), -1);
    EXPECT_EQ(tarntest::ReadLines(log).size(), 1u) << tarntest::ReadFile(log);
    const Json::Value used = InUserProcess(bob.name, [&] {
      VRK::Task task(bob.name.c_str(), nullptr);
      Json::Value out;
      out["write"] = task.setProperty("data", Json::Value("x"));
      out["found"] = VRK::TaskMgr(bob.name.c_str()).getTask(task.getTaskId()) != nullptr;
      return out;
    });
    EXPECT_EQ(used["write"], 0);
    EXPECT_EQ(used["found"], false);
    EXPECT_NE(access((c.inspect + "/tasks.db").c_str(), F_OK), 0) << "nothing created inside";
    unlink(folder.c_str());
    rmdir(folder.c_str());
    rmdir(elsewhere.c_str());
  }
  unsetenv("TARN_LOG_FILE");
}

}  // namespace

namespace {

// The name in /proc/PID/stat may hold spaces and ")"; the fields count from
// the last ")".
TEST(TarnProcStatParse, ReadsTheStateAndTheStartTime) {
  const std::string tail = " 1 1 0 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ";
  struct {
    std::string text;
    bool ok;
    char state;
    unsigned long long start;
  } cases[] = {
      {"42 (sleep) S" + tail + "98765 1000 2000\n", true, 'S', 98765},
      {"42 (a) b) (c) Z" + tail + "7 1\n", true, 'Z', 7},
      {"42 (x) R" + tail + "123", true, 'R', 123},
      {"42 (x) S" + tail, false, 0, 0},            // no start time
      {"42 (x) S" + tail + "12x 1", false, 0, 0},  // not a number
      {"42 (x) SS" + tail + "5 1", false, 0, 0},   // not one letter
      {"42 x S" + tail + "5 1", false, 0, 0},      // no name
  };
  for (const auto& c : cases) {
    char state = 0;
    unsigned long long start = 0;
    EXPECT_EQ(TarnProcStatParse(c.text, &state, &start), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(state, c.state) << c.text;
    EXPECT_EQ(start, c.start) << c.text;
  }
}

}  // namespace
