// The transfer log through the real HTTP host in system mode: a user's own
// program cannot add records (so it cannot push other users' records out
// through the rotation), while the user's real "set" still logs as them.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "serve_harness.h"
#include "tarn/dornlib.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

const char* const kPassword = tarntest::kTestPassword;
// At 25,000 records a second (the per-uid rate, after a burst of 50,000),
// this is more than a hundred thousand lines of about 130 bytes: thousands
// of times what the two files of the smallest log below hold.
const auto kFlood = std::chrono::seconds(3);
const int kMaxBytes = 4096;

class ServeXferLogFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts({{tarntest::kAlice, &alice_}, {tarntest::kBob, &bob_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    ASSERT_TRUE(tarntest::SetTestPassword({alice_.name, bob_.name}));
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
    const std::string config = tarntest::WriteTestConfig(
        dir_, tarntest::SystemHostSettings(dir_.path()) +
                  "filebrowserxferlog = yes\nxferlog_max_bytes = " + std::to_string(kMaxBytes) +
                  "\nxferlog_keep = 1\n" + tarntest::ShareSettings("data", share_, alice_.name + "," + bob_.name));
    socket_ = dir_ / "state/xferlog/socket";
    log_ = dir_ / "state/xferlog/xfer.log";
    ASSERT_TRUE(host_.Start(config)) << host_.Output();
    struct stat st;
    for (int i = 0; i < 500 && lstat(socket_.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A "set" of the user's own file in the share, followed to its end; the
  // background child's pid.
  int SetAs(const tarntest::TestUser& user, const std::string& name) {
    const std::string file = share_ + "/" + name;
    tarntest::WriteFile(file, "12", 0600);
    chown(file.c_str(), user.uid, user.gid);
    WebClient client(host_.port());
    EXPECT_EQ(client.Login(user.name, kPassword).status, 200);
    Json::Value params;
    params["files"].append(file);
    params["dir_paths"].append("/data");
    params["mode"] = "0640";
    const HttpResponse started = client.Entry("TARN.Ondel.Property", "set", params);
    EXPECT_EQ(started.json["data"]["running"], 1) << started.body;
    Json::Value status;
    params = Json::objectValue;
    params["taskid"] = started.json["data"]["taskid"];
    int pid = 0;
    for (int poll = 0; poll < 1000 && !status["finished"].asBool(); ++poll) {
      status = client.Entry("TARN.Ondel.Property", "status", params).json["data"];
      if (status["data"]["pid"].isInt()) pid = status["data"]["pid"].asInt();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status["data"]["result"].asString(), "success") << status.toStyledString();
    return pid;
  }

  // The lines of the log and its rotated file that name path.
  std::vector<std::string> LinesFor(const std::string& path) {
    std::vector<std::string> found;
    for (const std::string& file : {log_ + ".1", log_}) {
      for (const std::string& line : tarntest::ReadLines(file)) {
        if (line.find("\tpath=" + path) != std::string::npos) found.push_back(line);
      }
    }
    return found;
  }
  std::vector<std::string> WaitForLinesFor(const std::string& path) {
    std::vector<std::string> found;
    for (int i = 0; i < 500 && found.empty(); ++i) {
      found = LinesFor(path);
      if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  tarntest::TempDir dir_;
  tarntest::TestUser alice_, bob_;
  std::string share_, socket_, log_;
  tarntest::ServeHost host_;
};

TEST_F(ServeXferLogFlood, AUsersFloodCannotPushAnotherUsersRecordOutAndTheirOwnSetStillLogs) {
  SetAs(alice_, "alice-file");
  ASSERT_EQ(WaitForLinesFor("/data/alice-file").size(), 1u) << host_.Output();

  // The flooding user's own program, as fast as it can: datagrams to the
  // socket, each of a well-formed record.
  const std::string socketPath = socket_;
  const Json::Value flood = tarntest::InUserProcess(bob_.name, [&socketPath] {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval limit{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string datagram = "1 5 10 1 3 0\nflood/flood/xxx";
    long long attempts = 0;
    long long taken = 0;
    int lastError = 0;
    const auto end = std::chrono::steady_clock::now() + kFlood;
    while (std::chrono::steady_clock::now() < end) {
      ++attempts;
      if (sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) == static_cast<ssize_t>(datagram.size())) {
        ++taken;
      } else {
        lastError = errno;
      }
    }
    close(fd);
    Json::Value out;
    out["attempts"] = static_cast<Json::Int64>(attempts);
    out["taken"] = static_cast<Json::Int64>(taken);
    out["lastError"] = lastError;
    return out;
  });
  // What the socket took is written in the receiver's own time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(flood["attempts"].asInt64(), 1000) << flood;
  EXPECT_EQ(flood["taken"].asInt64(), 0) << flood;
  EXPECT_EQ(flood["lastError"].asInt(), EACCES) << flood;
  EXPECT_EQ(LinesFor("/data/alice-file").size(), 1u) << "the other user's record is still in the log";

  // The flooding user's real "set" logs as them, from its background child.
  const int child = SetAs(bob_, "bob-file");
  const std::vector<std::string> bobs = WaitForLinesFor("/data/bob-file");
  ASSERT_EQ(bobs.size(), 1u) << host_.Output();
  EXPECT_NE(bobs[0].find("\tuid=" + std::to_string(bob_.uid) + "\tuser=" + bob_.name +
                         "\tpid=" + std::to_string(child) + "\t"),
            std::string::npos)
      << bobs[0];
  EXPECT_EQ(LinesFor("/data/alice-file").size(), 1u);

  struct stat st;
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace

// Sends one well-formed record as user, from a program of the user's own;
// 0 when the socket took it, else the errno.
int SendAsUser(const std::string& user, const std::string& socketPath) {
  const Json::Value sent = tarntest::InUserProcess(user, [&socketPath] {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string datagram = "1 1 6 1 3 0\nu/other";
    Json::Value out;
    out["error"] = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == static_cast<ssize_t>(datagram.size())
                       ? 0
                       : errno;
    close(fd);
    return out;
  });
  return sent["error"].asInt();
}

// A host started by a user in single-user mode: its receiver runs as that
// user, and the socket takes the user's own records, nobody else's.
TEST(XferLogSingleUser, TheHostsOwnUserLogsAndNoOtherUserReachesTheSocket) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  tarntest::TempDir dir;
  const std::string state = dir / "state";
  const std::string share = dir / "data";
  for (const std::string& folder : {state, share}) {
    mkdir(folder.c_str(), 0755);
    chown(folder.c_str(), alice.uid, alice.gid);
  }
  tarntest::WriteFile(share + "/file", "123", 0644);
  chown((share + "/file").c_str(), alice.uid, alice.gid);
  const std::string config =
      tarntest::WriteTestConfig(dir, std::string("mode = single-user\nmodule_dir = ") + TARN_TEST_MODULE_DIR +
                                         "\nfilebrowserxferlog = yes\n[share data]\npath = " + share + "\n");
  const pid_t receiver = fork();
  if (receiver == 0) {
    if (DornLibUGIDSet(nullptr, tarntest::kAlice) != 0) _exit(126);
    execl(TARN_WEBAPI_BIN, TARN_WEBAPI_BIN, "xferlog", "--config", config.c_str(), nullptr);
    _exit(127);
  }
  const std::string socketPath = state + "/xferlog/socket";
  struct stat st;
  for (int i = 0; i < 500 && lstat(socketPath.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tarntest::RunOptions asAlice;
  asAlice.as = &alice;
  const tarntest::CallResult r =
      tarntest::Call(config, alice.name,
                     {"TARN.Test.PropertyDriver", "1", "apply", "files=" + tarntest::JsonArray({share + "/file"}),
                      "dir_paths=[\"/data\"]", "mode=0600"},
                     asAlice);
  EXPECT_EQ(r.reply["data"]["result"].asString(), "success") << r.out << r.err;
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    lines = tarntest::ReadLines(state + "/xferlog/xfer.log");
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int bobs = SendAsUser(bob.name, socketPath);
  const int alices = SendAsUser(alice.name, socketPath);
  kill(receiver, SIGTERM);
  tarntest::WaitForExit(receiver, std::chrono::seconds(10));

  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("\tuid=" + std::to_string(alice.uid) + "\t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\tpath=/data/file"), std::string::npos) << lines[0];
  ASSERT_EQ(lstat(socketPath.c_str(), &st) == 0 ? st.st_uid : alice.uid, alice.uid);
  EXPECT_EQ(bobs, EACCES);
  EXPECT_EQ(alices, 0) << "the host's own user may send";
}
