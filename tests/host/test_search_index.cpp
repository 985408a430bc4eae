// `tarn-webapi search-index`: a real folder indexed into a new search
// database of a real user, with the search task that names it; acting for
// another user only as root; and `serve` running the transfer-log receiver
// for as long as it runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "serve_harness.h"
#include "tarn/search.h"
#include "tarn/task.h"
#include "tarn/xferlog.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using tarntest::InUserProcess;
using tarntest::TaskStoreEnvironment;

// Runs the built command as a child process and checks what it leaves behind, then does the same
// for the transfer-log receiver under a running host. The SearchIndex fixture shares one temporary
// folder as Media and passes each test's arguments to the command; results are read back through
// the task and search libraries as the user concerned. The receiver test finds processes by parent
// and name, and polls because starts and restarts happen in other processes. The registered
// environment has to be in place before any test runs, hence a global initialized at load time.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

// The test configuration with one share over a folder of the test.
class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The indexed folder lies one level below the share's root, so the command has to find the
    // share that holds it when --share is not given.
    share_ = files_ / "photos";
    ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
    config_ = tarntest::WriteTestConfig(dir_, "[share Media]\npath = " + files_.path() + "\n");
  }
  // Runs the command against the fixture's configuration with the given arguments after it;
  // options can make the child run as another user.
  tarntest::RunResult Index(const std::vector<std::string>& args, const tarntest::RunOptions& options = {}) {
    std::vector<std::string> argv = {TARN_WEBAPI_BIN, "search-index", "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarntest::Run(argv, options);
  }
  tarntest::TempDir dir_;
  tarntest::TempDir files_;
  std::string share_;
  std::string config_;
};

TEST_F(SearchIndex, MakesADatabaseAndATaskThatNamesItForTheUser) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  // After the chowns alice owns a.jpg and sub/d.jpg, bob owns b.jpg, and c.txt stays with the user
  // running the test. Matching on owner alice must therefore give two records, one of them from
  // the subfolder.
  for (const char* name : {"a.jpg", "b.jpg", "c.txt"}) tarntest::WriteFile(share_ + "/" + name, "x");
  ASSERT_EQ(mkdir((share_ + "/sub").c_str(), 0755), 0);
  tarntest::WriteFile(share_ + "/sub/d.jpg", "x");
  ASSERT_EQ(chown((share_ + "/a.jpg").c_str(), alice.uid, alice.gid), 0);
  ASSERT_EQ(chown((share_ + "/sub/d.jpg").c_str(), alice.uid, alice.gid), 0);
  ASSERT_EQ(chown((share_ + "/b.jpg").c_str(), bob.uid, bob.gid), 0);

  const tarntest::RunResult run =
      Index({"--user", tarntest::kAlice, "--by", "owner", "--match", tarntest::kAlice, share_});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The first line of output is the new id, which serves below as both the task's id and the
  // database's.
  const std::string id = run.out.substr(0, run.out.find('\n'));
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << run.out;

  // Everything made belongs to alice and is reached as alice.
  const std::string config = config_;
  // The early returns hand back whatever was filled in so far, so the checks after the call show
  // how far it got: no data member means that the task was not found.
  const Json::Value seen = InUserProcess(tarntest::kAlice, [&] {
    Json::Value out;
    TarnConfSetPath(config);
    std::unique_ptr<VRK::Task> task(VRK::TaskMgr(tarntest::kAlice).getTask(id.c_str()));
    if (!task) return out;
    out["data"] = task->getProperty("data");
    // The database is opened with the volume and id stored in the task, not with the printed id,
    // which proves that the task really leads to it.
    std::unique_ptr<FileSearch::DornSearchDBTask> db(
        FileSearch::DornSearchDBTaskMgr(tarntest::kAlice)
            .getDBTask(out["data"]["sdbvol"].asCString(), out["data"]["sdbid"].asCString()));
    if (!db) return out;
    out["count"] = static_cast<Json::Int64>(db->countRecs());
    std::vector<TarnSearchRecord> records;
    db->getRecs("Media", share_ + "/sub/d.jpg", &records);
    out["found"] = static_cast<int>(records.size());
    if (!records.empty()) out["owner"] = records[0].owner;
    out["file"] = db->file();
    return out;
  });
  ASSERT_TRUE(seen.isMember("data")) << "getTask found no task " << id;
  EXPECT_EQ(seen["data"]["sdbvol"], "Media");
  EXPECT_EQ(seen["data"]["sdbid"], id);
  EXPECT_EQ(seen["data"]["count"], 2);
  EXPECT_EQ(seen["count"], 2) << "alice's two files, nothing of bob's or root's";
  EXPECT_EQ(seen["found"], 1);
  EXPECT_EQ(seen["owner"], tarntest::kAlice);
  struct stat st;
  ASSERT_EQ(stat(seen["file"].asCString(), &st), 0);
  EXPECT_EQ(st.st_uid, alice.uid);
}

TEST_F(SearchIndex, OnlyRootActsForAnotherUser) {
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  tarntest::RunOptions asBob;
  // The options hold a pointer, so bob must outlive each run that uses them.
  asBob.as = &bob;
  const tarntest::RunResult refused = Index({"--user", tarntest::kAlice, share_}, asBob);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("only root"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.out.empty());

  // A user's task folder is made by root (the request path does it before
  // the identity switch); after that the user indexes alone.
  TarnConfSetPath(config_);
  ASSERT_EQ(TarnTaskStorePrepare(tarntest::kBob), 0);
  const tarntest::RunResult own = Index({"--user", tarntest::kBob, "--share", "Media", share_}, asBob);
  EXPECT_EQ(own.exitCode, 0) << own.err;
}

TEST_F(SearchIndex, RefusesWhatCannotNameADatabase) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  const std::string self = tarntest::SelfUser();
  // Exit code 1 goes with a request that was understood but can't be carried out, 2 with a faulty
  // command line.
  const Case cases[] = {
      {{"--user", self, "--share", "../tasks", share_}, 1, "cannot name a database"},
      {{"--user", self, "/"}, 1, "no share holds"},
      {{"--user", self, share_ + "/missing"}, 1, "No such file"},
      {{"--user", self, config_}, 1, "is not a folder"},
      {{"--user", self, "--by", "size", "--match", "1", share_}, 2, "--by takes"},
      {{"--user", self, "--by", "owner", share_}, 2, "--by needs --match"},
      {{share_}, 2, "--user is required"},
  };
  for (const Case& c : cases) {
    const tarntest::RunResult run = Index(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.says << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Standard output carries the id on success, so a refusal must leave it empty for callers that
    // read it.
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// Asks every 10 ms for up to 10 seconds and returns false when the time runs out, so the caller
// can attach its own message.
bool WaitFor(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Uses lstat, so a link that points to a socket does not count as one.
bool IsSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The supervisor's children but its keeper: the receiver.
std::vector<pid_t> ReceiversOf(pid_t supervisor) {
  std::vector<pid_t> out;
  for (pid_t child : tarntest::ChildrenOf(supervisor)) {
    if (tarntest::ProcessName(child) != "tarn-xferkeep") out.push_back(child);
  }
  return out;
}

TEST(ServeXferLog, ServeRunsTheReceiverAndStartsItAgainWhenItDies) {
  // The receiver's records need a user to send them: the test's own.
  tarntest::TempDir dir;
  const std::string config = tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\n");
  TarnConfSetPath(config);
  const std::string socketPath = TarnXferLogSocketPath();
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  // The receiver is a separate process, and a started host does not yet mean that it listens; the
  // socket's appearance is the sign to send the first record.
  ASSERT_TRUE(WaitFor([&] { return IsSocket(socketPath); })) << host.Output();
  ASSERT_EQ(DornLibDoLog("someone", "/share/f", 3, DORN_ACTION_PROPERTIES, false), 0);
  ASSERT_TRUE(WaitFor([] { return !tarntest::ReadLines(TarnXferLogFilePath()).empty(); }));
  EXPECT_NE(tarntest::ReadLines(TarnXferLogFilePath())[0].find("\tpath=/share/f"), std::string::npos);

  // Serves as an optional pid: it stays empty until a tarn-xferlog process that already has a
  // child is seen.
  std::vector<pid_t> supervisor;
  ASSERT_TRUE(WaitFor([&] {
    for (pid_t child : tarntest::ChildrenOf(host.pid())) {
      if (tarntest::ProcessName(child) == "tarn-xferlog" && !tarntest::ChildrenOf(child).empty()) supervisor = {child};
    }
    return !supervisor.empty();
  })) << "no receiver below the host";
  const std::vector<pid_t> receivers = ReceiversOf(supervisor[0]);
  ASSERT_EQ(receivers.size(), 1u);
  ASSERT_EQ(kill(receivers[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<pid_t> now = ReceiversOf(supervisor[0]);
    // The tests run left to right, so a record is sent only once a single receiver with a new pid
    // is there and the socket exists. A failed send just leads to another try.
    return now.size() == 1 && now[0] != receivers[0] && IsSocket(socketPath) &&
           DornLibDoLog("someone", "/share/g", 3, DORN_ACTION_PROPERTIES, false) == 0;
  })) << "the receiver was not started again";

  EXPECT_EQ(host.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return !IsSocket(socketPath); })) << "the receiver outlived the host";
}

}  // namespace
