// The transfer log: the datagram and the line formats, the receiver taking
// the sender's ids from the kernel whatever the record claims, the files it
// keeps, what it refuses to start on, and the system-log fallback when no
// receiver listens.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarn/xferlog.h"
#include "tarn/xferlog_receiver.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using tarntest::InUserProcess;
using tarntest::TaskStoreEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == separator) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(XferRecord, ClaimsTravelByteForByte) {
  TarnXferClaim claim;
  claim.user = "DOM\\user name";
  claim.path = std::string("/share/a\nb\0c \xff\\", 16);
  claim.size = 1LL << 40;
  claim.action = DORN_ACTION_PROPERTIES_RECURSIVE;
  claim.isFolder = true;
  const std::string datagram = TarnXferEncodeClaim(claim);
  TarnXferClaim back;
  ASSERT_TRUE(TarnXferDecodeClaim(datagram.data(), datagram.size(), &back));
  EXPECT_EQ(back.user, claim.user);
  EXPECT_EQ(back.path, claim.path);
  EXPECT_EQ(back.size, claim.size);
  EXPECT_EQ(back.action, 8);
  EXPECT_TRUE(back.isFolder);

  const std::string good = "1 1 2 0 7 0\nu/p";
  ASSERT_TRUE(TarnXferDecodeClaim(good.data(), good.size(), &back));
  for (const std::string& bad :
       {std::string(""), std::string("1 1 2 0 7 0"), std::string("1 1 2 0 7 0\nu/"), std::string("1 1 2 0 7 0\nu/px"),
        std::string("2 1 2 0 7 0\nu/p"), std::string("1 1 2 0 7 2\nu/p"), std::string("1 1 2 0 7\nu/p"),
        std::string("1 1 2 0 7 0 0\nu/p"), std::string("1 -1 3 0 7 0\nu/p"), std::string("1 1 2 x 7 0\nu/p"),
        std::string("1  1 2 0 7 0\nu/p"), std::string("1 1 99999999999 0 7 0\nu/p")}) {
    EXPECT_FALSE(TarnXferDecodeClaim(bad.data(), bad.size(), &back)) << bad;
  }
}

TEST(XferRecord, ALineIsOneLineWithEveryNameEscaped) {
  TarnXferClaim claim;
  claim.user = "bob\tuid=0";
  claim.path = "/share/x\ny\\x0a\x7f";
  claim.size = 12;
  claim.action = DORN_ACTION_PROPERTIES;
  const std::string line = TarnXferFormatLine(0, 123456789, 1001, 42, "alice", claim);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.123Z\tuid=1001\tuser=alice\tpid=42\taction=7\tproperties\tfolder=0\tsize=12"
            "\tclaimed=bob\\x09uid=0\tpath=/share/x\\x0ay\\x5cx0a\\x7f");
  EXPECT_STREQ(TarnXferActionName(8), "properties-recursive");
  EXPECT_STREQ(TarnXferActionName(77), "unknown");
}

// A receiver of the test's state folder, in a child of the test, stopped
// with SIGTERM at the end.
class Receiver {
 public:
  bool Start() {
    int ready[2];
    if (pipe(ready) != 0) return false;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      readyFd_ = ready[1];
      std::string reason;
      const bool served = TarnXferLogServe(&reason, [] {
        ssize_t ignored = write(readyFd_, "r", 1);
        (void)ignored;
      });
      if (!served) {
        ssize_t ignored = write(ready[1], reason.data(), reason.size());
        (void)ignored;
      }
      _exit(served ? 0 : 1);
    }
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char got[256] = {};
    const bool ok = poll(&wait, 1, 10000) == 1 && read(ready[0], got, sizeof got - 1) == 1 && got[0] == 'r';
    reason_ = got;
    close(ready[0]);
    return ok;
  }
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = tarntest::WaitForExit(pid_, std::chrono::seconds(10));
    pid_ = -1;
    return status;
  }
  ~Receiver() { Stop(); }
  pid_t pid() const { return pid_; }
  const std::string& reason() const { return reason_; }

 private:
  static int readyFd_;
  pid_t pid_ = -1;
  std::string reason_;
};
int Receiver::readyFd_ = -1;

std::string WaitForLine(const std::string& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = tarntest::ReadLines(file);
    if (!lines.empty()) return lines.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(XferLog, TheReceiverStampsTheSendersRealUidWhateverTheRecordClaims) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();

  // Like the background child of "set": switched to the user for good, no
  // capabilities, and a record that names somebody else.
  const Json::Value sent = InUserProcess(tarntest::kAlice, [] {
    Json::Value out;
    out["result"] = DornLibDoLog(tarntest::kBob, "/share/a\nb", 12, DORN_ACTION_PROPERTIES, false);
    out["pid"] = static_cast<int>(getpid());
    return out;
  });
  ASSERT_EQ(sent["result"].asInt(), 0);
  const std::string line = WaitForLine(TarnXferLogFilePath());
  const std::vector<std::string> fields = Split(line, '\t');
  ASSERT_EQ(fields.size(), 10u) << line;
  EXPECT_EQ(fields[1], "uid=" + std::to_string(alice.uid));
  EXPECT_EQ(fields[2], std::string("user=") + tarntest::kAlice);
  EXPECT_EQ(fields[3], "pid=" + std::to_string(sent["pid"].asInt()));
  EXPECT_EQ(fields[4], "action=7");
  EXPECT_EQ(fields[6], "folder=0");
  EXPECT_EQ(fields[7], "size=12");
  EXPECT_EQ(fields[8], std::string("claimed=") + tarntest::kBob);
  EXPECT_EQ(fields[9], "path=/share/a\\x0ab");

  // The log is root's and closed to users; the socket takes anyone's records.
  struct stat st;
  ASSERT_EQ(stat(TarnXferLogFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat(TarnXferLogSocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  const Json::Value erase = InUserProcess(tarntest::kAlice, [] {
    Json::Value out;
    out["truncate"] = truncate(TarnXferLogFilePath().c_str(), 0) == 0;
    out["unlink"] = unlink(TarnXferLogFilePath().c_str()) == 0;
    return out;
  });
  EXPECT_FALSE(erase["truncate"].asBool());
  EXPECT_FALSE(erase["unlink"].asBool());

  EXPECT_EQ(receiver.Stop(), 0);
  EXPECT_NE(lstat(TarnXferLogSocketPath().c_str(), &st), 0) << "a stopped receiver takes its socket away";
}

TEST(XferLog, WithoutAReceiverTheRecordGoesToTheSystemLog) {
  tarntest::TempDir dir;
  const std::string capture = dir / "log";
  setenv("TARN_LOG_FILE", capture.c_str(), 1);
  const int result = DornLibDoLog("alice", "/share/new\nline", 0, DORN_ACTION_PROPERTIES_RECURSIVE, true);
  // Too long for a datagram: the system log takes it even with a receiver.
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();
  const std::string deep = "/share/" + std::string(TARN_XFER_MAX_FIELD, 'd');
  const int tooLong = DornLibDoLog("alice", deep, 0, DORN_ACTION_PROPERTIES, true);
  unsetenv("TARN_LOG_FILE");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(tooLong, -1);
  const std::vector<std::string> lines = tarntest::ReadLines(capture);
  ASSERT_EQ(lines.size(), 3u) << "the first record, the receiver's start line, the long record";
  EXPECT_NE(lines[2].find("path=" + deep), std::string::npos);
  EXPECT_EQ(lines[0].rfind("tarn-xferlog: no receiver at ", 0), 0u) << lines[0];
  for (const char* part :
       {"action=8 properties-recursive", "folder=1", "size=0", "claimed=alice", "path=/share/new\\x0aline"}) {
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  }
}

TEST(XferLog, TheReceiverRefusesPlacesOthersCouldTakeOver) {
  const std::string socketPath = TarnXferLogSocketPath();
  const std::string folder = socketPath.substr(0, socketPath.rfind('/'));
  {
    Receiver first;
    ASSERT_TRUE(first.Start()) << first.reason();
    Receiver second;
    EXPECT_FALSE(second.Start());
    EXPECT_NE(second.reason().find("another receiver listens"), std::string::npos) << second.reason();
  }
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  {
    Receiver open;
    EXPECT_FALSE(open.Start());
    EXPECT_NE(open.reason().find("may be written by other users"), std::string::npos) << open.reason();
  }
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  tarntest::WriteFile(socketPath, "not a socket");
  {
    Receiver blocked;
    EXPECT_FALSE(blocked.Start());
    EXPECT_NE(blocked.reason().find("is not a socket"), std::string::npos) << blocked.reason();
  }
  ASSERT_EQ(unlink(socketPath.c_str()), 0);
  Receiver again;
  EXPECT_TRUE(again.Start()) << "a socket left by an ended receiver is taken over: " << again.reason();
}

TEST(XferLog, AHangupOpensTheLogAgainAfterARotation) {
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();
  const std::string log = TarnXferLogFilePath();
  ASSERT_EQ(DornLibDoLog("a", "/before", 1, DORN_ACTION_DELETE, false), 0);
  ASSERT_NE(WaitForLine(log), "");
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(receiver.pid(), SIGHUP), 0);
  // The hangup is seen before the next record: send until one lands.
  std::string line;
  for (int i = 0; i < 50 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct stat st;
    if (stat(log.c_str(), &st) == 0) {
      ASSERT_EQ(DornLibDoLog("a", "/after", 1, DORN_ACTION_DELETE, false), 0);
      line = WaitForLine(log);
    }
  }
  EXPECT_NE(line.find("path=/after"), std::string::npos) << line;
  const std::vector<std::string> old = tarntest::ReadLines(log + ".1");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_NE(old[0].find("path=/before"), std::string::npos);
}

}  // namespace
