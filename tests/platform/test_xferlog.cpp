// The transfer log: the datagram and the line formats, the receiver taking
// the sender's ids from the kernel whatever the record claims, the files it
// keeps, what it refuses to start on, and the system-log fallback when no
// receiver listens.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/dornlib.h"
#include "tarn/process.h"
#include "tarn/xferlog.h"
#include "task_test_env.h"
#include "test_support.h"
#include "xferlog_limits.h"
#include "xferlog_receiver.h"

namespace {

using tarntest::InUserProcess;
using tarntest::TaskStoreEnvironment;

// The initializer runs before main, so the environment is registered by the time the tests start.
// The test framework takes ownership of the object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

// Starts from one empty field and opens another at each separator, so n separators give n + 1
// fields and empty ones are kept: "a", two tabs and "b" give "a", "" and "b". An empty line gives
// one empty field.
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
  // 16 bytes: the literal's closing NUL is kept, so the path ends in one.
  // NOLINTNEXTLINE(bugprone-string-constructor)
  claim.path = std::string("/share/a\nb\0c \xff\\", 16);
  // Two to the power of forty does not fit in 32 bits, so a size narrowed on the way would come
  // back different.
  claim.size = 1LL << 40;
  claim.action = DORN_ACTION_PROPERTIES_RECURSIVE;
  claim.isFolder = true;
  const std::string datagram = TarnXferEncodeClaim(claim);
  TarnXferClaim back;
  ASSERT_TRUE(TarnXferDecodeClaim(datagram.data(), datagram.size(), &back));
  EXPECT_EQ(back.user, claim.user);
  EXPECT_EQ(back.path, claim.path);
  EXPECT_EQ(back.size, claim.size);
  // The literal pins the number itself, which is what stands in the log line; a comparison with
  // the constant alone would pass even if its value changed.
  EXPECT_EQ(back.action, 8);
  EXPECT_TRUE(back.isFolder);

  // The header is six numbers, one space apart, ended by a newline: a leading 1, the byte lengths
  // of user and path, the size, the action and the folder flag. Lengths 1 and 2 split the body
  // "u/p" into the user "u" and the path "/p".
  const std::string good = "1 1 2 0 7 0\nu/p";
  ASSERT_TRUE(TarnXferDecodeClaim(good.data(), good.size(), &back));
  // Each text spoils the good one in its own way: nothing at all, no body, a body one byte short,
  // one byte long, another leading number, a folder flag of 2, five numbers, seven numbers, a
  // negative length, a letter for a number, a doubled space, and a length too large for 32 bits.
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
  // Zero seconds and 123456789 nanoseconds print as the epoch with .123, cut to milliseconds. The
  // uid, pid and "alice" are passed beside the claim, and the claim's own user shows up under
  // claimed=. Its tab becomes \x09, so it cannot pose as a uid field of its own. The backslash is
  // escaped as well, which keeps a typed "\x0a" distinct from a real newline.
  const std::string line = TarnXferFormatLine(0, 123456789, 1001, 42, "alice", claim);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.123Z\tuid=1001\tuser=alice\tpid=42\taction=7\tproperties\tfolder=0\tsize=12"
            "\tclaimed=bob\\x09uid=0\tpath=/share/x\\x0ay\\x5cx0a\\x7f");
  // The name is looked up by number, and a number without a name still yields printable text.
  EXPECT_STREQ(TarnXferActionName(8), "properties-recursive");
  EXPECT_STREQ(TarnXferActionName(77), "unknown");
}

// A receiver of the test's state folder, in a child of the test, stopped
// with SIGTERM at the end.
class Receiver {
 public:
  bool Start(const TarnXferLogLimits& limits = TarnXferLogLimits()) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test, also one that dies: it holds copies of the
      // test's pipes, whose readers would wait for their end.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(ready[0]);
      readyFd_ = ready[1];
      std::string reason;
      const bool served = TarnXferLogServeWith(limits, &reason, [] {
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

// Returns the last line as soon as the file has any, without asking whether it is new, so a caller
// needs a log that starts out empty. After ten seconds it gives an empty string.
std::string WaitForLine(const std::string& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = tarntest::ReadLines(file);
    if (!lines.empty()) return lines.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Waits until the file has at least count lines (or ten seconds passed).
std::vector<std::string> WaitForLines(const std::string& file, size_t count) {
  std::vector<std::string> lines;
  // Gives up after 1000 rounds of 10 ms and returns what is there, so callers have to check the
  // count themselves.
  for (int i = 0; i < 1000 && lines.size() < count; ++i) {
    lines = tarntest::ReadLines(file);
    if (lines.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

// Waits until the file has at least count lines holding part (or ten
// seconds passed); returns all its lines.
std::vector<std::string> WaitForLinesWith(const std::string& file, const std::string& part, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    lines = tarntest::ReadLines(file);
    if (LinesWith(lines, part).size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

// InUserProcess with the transfer log's connection made while the process
// is still root, the way the request path makes it before the switch.
Json::Value InUserProcessConnected(const std::string& user, const std::function<Json::Value()>& body) {
  return InUserProcess(user, body, [] { TarnXferLogConnect(); });
}

TEST(XferLog, TheReceiverStampsTheSendersRealUidWhateverTheRecordClaims) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();

  // Like the background child of "set": connected while root, switched to
  // the user for good, no capabilities, and a record that names somebody
  // else. The kernel reports the ids at the send, the switched ones.
  const Json::Value sent = InUserProcessConnected(tarntest::kAlice, [] {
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

  // The log is root's and closed to users, and so is the socket.
  struct stat st;
  ASSERT_EQ(stat(TarnXferLogFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat(TarnXferLogSocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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

// Relies on earlier tests having stopped their receivers; with one still listening, the first
// record would be taken and the result would be 0.
TEST(XferLog, WithoutAReceiverTheRecordGoesToTheSystemLog) {
  tarntest::TempDir dir;
  const std::string capture = dir / "log";
  // Set before the receiver is forked, so the child inherits it and its start line lands in the
  // same capture file, between the two records.
  setenv("TARN_LOG_FILE", capture.c_str(), 1);
  const int result = DornLibDoLog("alice", "/share/new\nline", 0, DORN_ACTION_PROPERTIES_RECURSIVE, true);
  // Too long for a datagram: the system log takes it even with a receiver.
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();
  // The path is seven bytes longer than TARN_XFER_MAX_FIELD, the length of "/share/".
  const std::string deep = "/share/" + std::string(TARN_XFER_MAX_FIELD, 'd');
  const int tooLong = DornLibDoLog("alice", deep, 0, DORN_ACTION_PROPERTIES, true);
  unsetenv("TARN_LOG_FILE");
  // Here -1 means that no receiver took the record; the lines checked below show that it was still
  // logged.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(tooLong, -1);
  const std::vector<std::string> lines = tarntest::ReadLines(capture);
  ASSERT_EQ(lines.size(), 3u) << "the first record, the receiver's start line, the long record";
  // The whole path is searched for, so the fallback must write it uncut.
  EXPECT_NE(lines[2].find("path=" + deep), std::string::npos);
  EXPECT_EQ(lines[0].rfind("tarn-xferlog: no receiver at ", 0), 0u) << lines[0];
  for (const char* part :
       {"action=8 properties-recursive", "folder=1", "size=0", "claimed=alice", "path=/share/new\\x0aline"}) {
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  }
}

// The system log captured in a file that switched processes may write to
// too, for the life of this object.
struct SharedCapture {
  SharedCapture() : path(dir / "log") {
    tarntest::WriteFile(path, "", 0666);
    setenv("TARN_LOG_FILE", path.c_str(), 1);
  }
  ~SharedCapture() { unsetenv("TARN_LOG_FILE"); }
  tarntest::TempDir dir;
  const std::string path;
};

TEST(XferLog, AUsersOwnProgramCannotReachTheSocketAndItsRecordGoesToTheSystemLog) {
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  const SharedCapture captured;
  const std::string& capture = captured.path;
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();
  const std::string log = TarnXferLogFilePath();
  const size_t before = tarntest::ReadLines(log).size();

  // What a flooding program of the user's own would do: connect, or send to
  // the path; and the platform's own call from a process that never
  // connected before its switch.
  const Json::Value tried = InUserProcess(tarntest::kBob, [] {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string path = TarnXferLogSocketPath();
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const TarnXferClaim claim{"u", "/flood", 1, DORN_ACTION_DELETE, false};
    const std::string datagram = TarnXferEncodeClaim(claim);
    Json::Value out;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    out["connect"] = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    out["sendto"] = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address) == static_cast<ssize_t>(datagram.size())
                        ? 0
                        : errno;
    close(fd);
    out["connectFirst"] = TarnXferLogConnect();
    out["log"] = DornLibDoLog("u", "/unconnected", 1, DORN_ACTION_DELETE, false);
    return out;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> lines = tarntest::ReadLines(log);
  EXPECT_EQ(receiver.Stop(), 0);

  EXPECT_EQ(tried["connect"].asInt(), EACCES) << tried;
  EXPECT_EQ(tried["sendto"].asInt(), EACCES) << tried;
  EXPECT_EQ(tried["connectFirst"].asInt(), -1) << tried;
  EXPECT_EQ(tried["log"].asInt(), -1) << tried;
  EXPECT_EQ(lines.size(), before) << "nothing of the user's reached the log";
  const std::vector<std::string> fallback = LinesWith(tarntest::ReadLines(capture), "path=/unconnected");
  ASSERT_EQ(fallback.size(), 1u) << tarntest::ReadFile(capture);
  EXPECT_NE(fallback[0].find("(Permission denied); record: uid=" + std::to_string(bob.uid) + " "), std::string::npos)
      << fallback[0];
}

TEST(XferLog, ADetachedChildLogsOnTheConnectionMadeBeforeTheSwitchAndItsUserCannotTakeIt) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();
  const std::string log = TarnXferLogFilePath();

  // The request process: connects as root, switches, forks the detached
  // child of "set", which logs and then waits to be looked at.
  const pid_t request = fork();
  if (request == 0) {
    if (TarnXferLogConnect() != 0 || DornLibUGIDSet(nullptr, tarntest::kAlice) != 0) _exit(1);
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(2);
    const pid_t child = QLIBCProcForkEx(TARN_FORK_NEW_SESSION | TARN_FORK_DETACH);
    if (child == 0) {
      const int logged = DornLibDoLog("alice", "/detached", 1, DORN_ACTION_PROPERTIES, false);
      if (logged == 0) pause();
      _exit(3);
    }
    _exit(child > 0 ? 0 : 4);
  }
  ASSERT_EQ(tarntest::WaitForExit(request, std::chrono::seconds(10)), 0) << "1 connect or switch, 2 dumpable, 4 fork";
  const std::vector<std::string> lines = WaitForLinesWith(log, "path=/detached", 1);
  const std::vector<std::string> found = LinesWith(lines, "path=/detached");
  ASSERT_EQ(found.size(), 1u);
  const std::vector<std::string> fields = Split(found[0], '\t');
  ASSERT_EQ(fields.size(), 10u) << found[0];
  EXPECT_EQ(fields[1], "uid=" + std::to_string(alice.uid));
  const pid_t child = atoi(fields[3].c_str() + 4);
  ASSERT_GT(child, 0) << found[0];
  ASSERT_NE(child, request) << "the detached child sent it";

  // It keeps its standard streams and that one connection, nothing else.
  std::vector<std::string> open;
  for (int fd = 0; fd < 64; ++fd) {
    char target[128] = {};
    const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) open.push_back(target);
  }
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[3].rfind("socket:", 0), 0u) << open[3];

  // Its user can neither trace it nor take the descriptor out of it.
  const Json::Value taken = InUserProcess(tarntest::kAlice, [child] {
    Json::Value out;
    out["ptrace"] = ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0 ? 0 : errno;
    const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    int got = 0;
    for (int fd = 0; fd < 64 && process >= 0; ++fd) got += syscall(SYS_pidfd_getfd, process, fd, 0) >= 0;
    out["pidfd"] = process >= 0;
    out["descriptorsTaken"] = got;
    out["listed"] = access(("/proc/" + std::to_string(child) + "/fd/3").c_str(), F_OK) == 0;
    return out;
  });
  kill(child, SIGKILL);
  tarntest::WaitForExit(child, std::chrono::seconds(5));
  EXPECT_EQ(receiver.Stop(), 0);
  EXPECT_EQ(taken["ptrace"].asInt(), EPERM) << taken;
  EXPECT_TRUE(taken["pidfd"].asBool()) << taken;
  EXPECT_EQ(taken["descriptorsTaken"].asInt(), 0) << taken;
  EXPECT_FALSE(taken["listed"].asBool()) << taken;
}

// A process that connects to the receiver (and switches to user, when one is
// given), then sends one record each time it is told to; the result of each
// send comes back as one byte, '0' or '1'. Start returns once it has
// connected: the connection leads to the receiver that runs then, however
// late the process gets to run.
class WaitingSender {
 public:
  bool Start(const char* user) {
    if (pipe(go_) != 0 || pipe(done_) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(go_[1]);
      close(done_[0]);
      const bool ready = TarnXferLogConnect() == 0 && (user == nullptr || DornLibUGIDSet(nullptr, user) == 0);
      const char said = ready ? 'c' : 'x';
      if (write(done_[1], &said, 1) != 1 || !ready) _exit(1);
      char path[256];
      for (;;) {
        const ssize_t got = read(go_[0], path, sizeof path - 1);
        if (got <= 0) _exit(0);
        path[got] = '\0';
        const char result = DornLibDoLog("u", path, 1, DORN_ACTION_DELETE, false) == 0 ? '1' : '0';
        if (write(done_[1], &result, 1) != 1) _exit(2);
      }
    }
    close(go_[0]);
    close(done_[1]);
    char said = 0;
    return pid_ > 0 && read(done_[0], &said, 1) == 1 && said == 'c';
  }
  // True when the receiver took the record.
  bool Send(const std::string& path) {
    char result = 0;
    return write(go_[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) &&
           read(done_[0], &result, 1) == 1 && result == '1';
  }
  ~WaitingSender() {
    if (pid_ <= 0) return;
    close(go_[1]);
    close(done_[0]);
    tarntest::WaitForExit(pid_, std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
};

TEST(XferLog, AfterTheReceiverRestartsASwitchedSenderLogsToTheSystemLogAndRootConnectsAgain) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  const SharedCapture captured;
  const std::string& capture = captured.path;
  const std::string log = TarnXferLogFilePath();
  bool tookFirst = false;
  bool tookSwitched = true;
  bool tookRoot = false;
  {
    Receiver first;
    ASSERT_TRUE(first.Start()) << first.reason();
    WaitingSender switched;
    WaitingSender root;
    ASSERT_TRUE(switched.Start(tarntest::kAlice));
    ASSERT_TRUE(root.Start(nullptr));
    tookFirst = switched.Send("/restart/before");
    // Records may wait in the socket's queue: read before the receiver ends.
    WaitForLinesWith(log, "path=/restart/before", 1);
    EXPECT_EQ(first.Stop(), 0);
    Receiver second;
    ASSERT_TRUE(second.Start()) << second.reason();
    tookSwitched = switched.Send("/restart/switched");
    tookRoot = root.Send("/restart/root");
    WaitForLinesWith(log, "path=/restart/root", 1);
    EXPECT_EQ(second.Stop(), 0);
  }
  EXPECT_TRUE(tookFirst);
  EXPECT_FALSE(tookSwitched) << "its connection led to the receiver that ended";
  EXPECT_TRUE(tookRoot) << "a process that may still reach the socket connects to the new receiver";
  const std::vector<std::string> lines = tarntest::ReadLines(log);
  EXPECT_EQ(LinesWith(lines, "path=/restart/before").size(), 1u);
  EXPECT_EQ(LinesWith(lines, "path=/restart/root").size(), 1u);
  EXPECT_EQ(LinesWith(lines, "path=/restart/switched").size(), 0u);
  const std::vector<std::string> fallback = LinesWith(tarntest::ReadLines(capture), "path=/restart/switched");
  ASSERT_EQ(fallback.size(), 1u) << "not lost: " << tarntest::ReadFile(capture);
  EXPECT_NE(fallback[0].find("record: uid=" + std::to_string(alice.uid) + " "), std::string::npos) << fallback[0];
}

TEST(XferLog, EveryRecordTheSocketTookIsWrittenWhenTheReceiverStopsAtOnce) {
  const SharedCapture captured;
  Receiver receiver;
  ASSERT_TRUE(receiver.Start()) << receiver.reason();
  const std::string log = TarnXferLogFilePath();
  const size_t before = LinesWith(tarntest::ReadLines(log), "path=/stopping/").size();
  // Faster than the receiver writes: the socket's queue is full when the
  // stop comes.
  const int count = 3000;
  int taken = 0;
  for (int i = 0; i < count; ++i)
    taken += DornLibDoLog("u", "/stopping/" + std::to_string(i), 1, DORN_ACTION_DELETE, false) == 0;
  EXPECT_EQ(receiver.Stop(), 0);
  // A record sent while the receiver stops goes to the system log; none is
  // lost between the two.
  const size_t written = LinesWith(tarntest::ReadLines(log), "path=/stopping/").size() - before;
  const size_t toSystemLog = LinesWith(tarntest::ReadLines(captured.path), "path=/stopping/").size();
  EXPECT_EQ(written, static_cast<size_t>(taken));
  EXPECT_EQ(written + toSystemLog, static_cast<size_t>(count));
}

TEST(XferLog, TheReceiverRefusesPlacesOthersCouldTakeOver) {
  const std::string socketPath = TarnXferLogSocketPath();
  const std::string folder = socketPath.substr(0, socketPath.rfind('/'));
  {
    // The inner block stops the first receiver, and so removes its socket, before the next case is
    // set up.
    Receiver first;
    ASSERT_TRUE(first.Start()) << first.reason();
    Receiver second;
    EXPECT_FALSE(second.Start());
    EXPECT_NE(second.reason().find("another receiver listens"), std::string::npos) << second.reason();
  }
  // Whoever may write in the folder could replace the socket or the log, whatever the modes of
  // those files are.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  {
    Receiver open;
    EXPECT_FALSE(open.Start());
    EXPECT_NE(open.reason().find("may be written by other users"), std::string::npos) << open.reason();
  }
  // Put back first, so that the next refusal can come from the file at the socket's path and not
  // from the folder's mode.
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
  // The tests share one log, so the lines already there are counted and the checks below are
  // relative to them.
  const size_t earlier = tarntest::ReadLines(log).size();
  ASSERT_EQ(DornLibDoLog("a", "/before", 1, DORN_ACTION_DELETE, false), 0);
  // Earlier tests' lines may be there already: wait for this one.
  for (int i = 0; i < 1000 && tarntest::ReadLines(log).size() == earlier; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An open descriptor follows the file through a rename: until the receiver opens the log again,
  // it goes on writing to the ".1" file.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(receiver.pid(), SIGHUP), 0);
  // The hangup is seen before the next record: send until one lands.
  std::string line;
  for (int i = 0; i < 50 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct stat st;
    // The old name exists again only once the receiver has opened a new file. Sending no earlier
    // keeps "/after" out of the renamed file, on which the exact count below depends.
    if (stat(log.c_str(), &st) == 0) {
      ASSERT_EQ(DornLibDoLog("a", "/after", 1, DORN_ACTION_DELETE, false), 0);
      line = WaitForLine(log);
    }
  }
  EXPECT_NE(line.find("path=/after"), std::string::npos) << line;
  const std::vector<std::string> old = tarntest::ReadLines(log + ".1");
  ASSERT_EQ(old.size(), earlier + 1);
  EXPECT_NE(old.back().find("path=/before"), std::string::npos);
}

TEST(XferRateGate, EachUidSpendsItsOwnBurstThenTheSteadyRate) {
  TarnXferLogLimits limits;
  limits.tokensPerSecond = 10;
  limits.burst = 3;
  limits.summarySeconds = 60;
  // The gate takes the time as an argument, so the steps need no sleeping. For uid 1001 the three
  // tokens go at 0.0 and a fourth record is refused. At 0.1 it has earned 0.1 * 10 = 1 token. By
  // 5.0 it would have earned 49 but holds 3: a cost of 4 is refused and takes nothing, so a cost
  // of 3 still passes.
  TarnXferRateGate gate(limits);
  const struct {
    uid_t uid;
    double at;
    double cost;
    bool admitted;
  } steps[] = {
      {1001, 0.0, 1, true},  {1001, 0.0, 1, true},   {1001, 0.0, 1, true}, {1001, 0.0, 1, false},  // the burst is spent
      {1002, 0.0, 3, true},                           // another uid has a bucket of its own
      {1001, 0.1, 1, true},                           // a tenth of a second earns one token
      {1001, 0.1, 1, false}, {1001, 5.0, 4, false},   // saved up to the burst only
      {1001, 5.0, 3, true},  {1002, 0.05, 1, false},  // time before the last refill earns nothing
  };
  for (const auto& step : steps) {
    EXPECT_EQ(gate.Admit(step.uid, step.at, step.cost), step.admitted)
        << "uid " << step.uid << " at " << step.at << " cost " << step.cost;
  }
  // This uid was never put to Admit, so a refusal alone is enough to bring it into the summary.
  // The other counts come from the steps: three refusals for 1001 and one for 1002.
  gate.CountRefusal(1003, TarnXferRefusal::kMalformed);
  EXPECT_EQ(
      gate.TakeSummary(5.0),
      "tarn-xferlog: records refused in the last 60 s: uid 1001 (3 over the rate, 0 malformed or too long);"
      " uid 1002 (1 over the rate, 0 malformed or too long); uid 1003 (0 over the rate, 1 malformed or too long)");
  EXPECT_EQ(gate.TakeSummary(6.0), "") << "the tally starts again";

  // A line costs one token for each 512 bytes begun and at least one: 512 bytes cost 1, 513 cost
  // 2, and an empty line still costs 1.
  EXPECT_EQ(TarnXferLineCost(0), 1);
  EXPECT_EQ(TarnXferLineCost(200), 1);
  EXPECT_EQ(TarnXferLineCost(512), 1);
  EXPECT_EQ(TarnXferLineCost(513), 2);
}

// Sends count records as user, as fast as it can, on a connection made
// before the switch; how many the socket took.
Json::Value SendAs(const std::string& user, const std::string& path, int count) {
  return InUserProcessConnected(user, [&] {
    Json::Value out;
    int taken = 0;
    for (int i = 0; i < count; ++i) taken += DornLibDoLog("u", path, 1, DORN_ACTION_DELETE, false) == 0;
    out["taken"] = taken;
    return out;
  });
}

TEST(XferLog, AFloodFromOneUidIsCutWhileAnotherUidsRecordsGetThrough) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  tarntest::TempDir dir;
  const std::string capture = dir / "log";
  setenv("TARN_LOG_FILE", capture.c_str(), 1);
  TarnXferLogLimits limits;
  limits.tokensPerSecond = 20;
  limits.burst = 50;
  limits.summarySeconds = 1;
  Receiver receiver;
  ASSERT_TRUE(receiver.Start(limits)) << receiver.reason();
  const std::string log = TarnXferLogFilePath();

  // Taken before the first record, so the elapsed time covers all the tokens the flood can earn
  // while it is being sent.
  const auto start = std::chrono::steady_clock::now();
  const Json::Value flood = SendAs(tarntest::kAlice, "/flood", 2000);
  const Json::Value other = SendAs(tarntest::kBob, "/other", 5);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(flood["taken"].asInt(), 2000) << "the socket took every datagram";
  ASSERT_EQ(other["taken"].asInt(), 5);
  // The flood's burst alone is more than five lines: wait for the other
  // uid's own records, which the receiver may take after the flood's.
  const std::string bobs = "\tuid=" + std::to_string(bob.uid) + "\t";
  const std::vector<std::string> lines = WaitForLinesWith(log, bobs, 5);
  // Two lines are awaited because the receiver's start line is captured first and the summary
  // follows it.
  const std::vector<std::string> summary = LinesWith(WaitForLines(capture, 2), "records refused");
  EXPECT_EQ(receiver.Stop(), 0);
  unsetenv("TARN_LOG_FILE");

  const size_t flooded = LinesWith(lines, "\tuid=" + std::to_string(alice.uid) + "\t").size();
  EXPECT_GE(flooded, 50u) << "the burst is written";
  // The bound is the burst plus what the rate earns, with one second to spare for records handled
  // after the sending ended. With 0.5 s elapsed that is 50 + 20 * 1.5 = 80 lines out of 2000.
  EXPECT_LE(flooded, 50u + static_cast<size_t>(limits.tokensPerSecond * (elapsed + 1))) << "then the rate only";
  EXPECT_EQ(LinesWith(lines, bobs).size(), 5u);
  ASSERT_EQ(summary.size(), 1u) << "one line per interval, not one per refusal";
  EXPECT_NE(summary[0].find("uid " + std::to_string(alice.uid) + " ("), std::string::npos) << summary[0];
  // Five records stay within this uid's own burst of 50, so it has no refusals to report.
  EXPECT_EQ(summary[0].find("uid " + std::to_string(bob.uid) + " ("), std::string::npos) << summary[0];
}

// Sends one datagram of the given bytes to the receiver's socket.
bool SendRaw(const std::string& bytes) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = TarnXferLogSocketPath();
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Goes around the library's encoder, so a test can send bytes that the encoder would not
  // produce. True means that the socket took the whole datagram; whether the receiver accepts it
  // shows later.
  const bool sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return sent;
}

TEST(XferLog, ARecordLargerThanTheLargestClaimIsRefusedAndCounted) {
  tarntest::TempDir dir;
  const std::string capture = dir / "log";
  setenv("TARN_LOG_FILE", capture.c_str(), 1);
  TarnXferLogLimits limits;
  limits.summarySeconds = 1;
  Receiver receiver;
  ASSERT_TRUE(receiver.Start(limits)) << receiver.reason();
  const std::string log = TarnXferLogFilePath();
  const size_t before = tarntest::ReadLines(log).size();

  TarnXferClaim claim;
  claim.user = "u";
  // "/largest/" is nine bytes, so the path is exactly TARN_XFER_MAX_FIELD long, the most that may
  // pass.
  claim.path = "/largest/" + std::string(TARN_XFER_MAX_FIELD - 9, 'p');
  const std::string largest = TarnXferEncodeClaim(claim);
  // A header that claims a longer path than any record may carry, with
  // the bytes to match.
  const std::string oversized =
      "1 1 " + std::to_string(4 * TARN_XFER_MAX_FIELD) + " 0 7 0\nu" + std::string(4 * TARN_XFER_MAX_FIELD, 'x');
  // The oversized record goes first. Datagrams on a Unix socket keep their order, so once the
  // largest one is in the log the other has already been dealt with, and a count of one new line
  // proves that it was dropped.
  ASSERT_TRUE(SendRaw(oversized));
  ASSERT_TRUE(SendRaw(largest));
  const std::vector<std::string> lines = WaitForLines(log, before + 1);
  const std::vector<std::string> summary = LinesWith(WaitForLines(capture, 2), "records refused");
  EXPECT_EQ(receiver.Stop(), 0);
  unsetenv("TARN_LOG_FILE");

  ASSERT_EQ(lines.size(), before + 1) << "the oversized record is not written";
  EXPECT_NE(lines.back().find("path=/largest/ppp"), std::string::npos) << "the largest well-formed one is";
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("(0 over the rate, 1 malformed or too long)"), std::string::npos) << summary[0];
}

TEST(XferLog, AFullLogIsRotatedKeepingTheNewestFiles) {
  // The rate fields keep their defaults, which must let forty records through in a row; a refused
  // one would leave a gap in the sequence checked below.
  TarnXferLogLimits limits;
  limits.maxFileBytes = 1000;
  limits.keepFiles = 2;
  const std::string log = TarnXferLogFilePath();
  // Removed before the receiver opens its log, so that the kept files hold this test's lines and
  // nothing older.
  for (const std::string& file : {log, log + ".1", log + ".2", log + ".3"}) unlink(file.c_str());
  Receiver receiver;
  ASSERT_TRUE(receiver.Start(limits)) << receiver.reason();
  for (int i = 0; i < 40; ++i) {
    // Numbers from 100 to 139 all have three digits, so no path is the beginning of another and a
    // substring search finds just the one meant.
    ASSERT_EQ(DornLibDoLog("a", "/rotated/" + std::to_string(100 + i), 1, DORN_ACTION_DELETE, false), 0);
  }
  // The last record lands in the current file.
  for (int i = 0; i < 1000 && LinesWith(tarntest::ReadLines(log), "/rotated/139").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(receiver.Stop(), 0);

  std::vector<std::string> kept;
  // A higher suffix means an older file, so reading them in this order puts the lines in the order
  // they were sent.
  for (const std::string& file : {log + ".2", log + ".1", log}) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_LE(st.st_size, limits.maxFileBytes) << file;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    for (const std::string& line : tarntest::ReadLines(file)) kept.push_back(line);
  }
  struct stat st;
  EXPECT_NE(stat((log + ".3").c_str(), &st), 0) << "older files are dropped";
  ASSERT_GE(kept.size(), 10u);
  // Fewer than forty lines shows that rotation did drop some.
  EXPECT_LT(kept.size(), 40u);
  // Oldest to newest, ending with the last record, none missing between.
  const size_t first = 140 - kept.size();
  // The last record is 139, so with 25 lines kept the first would be 140 - 25 = 115. A line lost
  // at a rotation would shift the numbers and fail here.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_NE(kept[i].find("path=/rotated/" + std::to_string(first + i)), std::string::npos) << i << ": " << kept[i];
  }
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  // The kernel lists here the children of the process's main thread. For a process that is gone
  // the file does not open, and the list stays empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

std::string NameOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Sends records until one lands in the log (or ten seconds passed).
bool ARecordLands(const std::string& path) {
  const std::string log = TarnXferLogFilePath();
  for (int i = 0; i < 200; ++i) {
    // A result of 0 means only that a receiver took the datagram, so the log is read as well. A
    // record that is slow to appear leads to another being sent, so the path may end up in the log
    // several times.
    if (DornLibDoLog("a", path, 1, DORN_ACTION_DELETE, false) == 0 &&
        !LinesWith(WaitForLines(log, 1), "path=" + path).empty()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(XferLog, AKilledSupervisorIsStartedAgainAndTheReceiverWithIt) {
  const pid_t supervisor = TarnXferLogStart();
  ASSERT_GT(supervisor, 0);
  // Waiting for a record proves that the receiver is running before the supervisor's children are
  // listed.
  ASSERT_TRUE(ARecordLands("/first"));
  pid_t keeper = -1;
  pid_t receiver = -1;
  // The keeper is known by its process name; a child with any other name is taken for the
  // receiver.
  for (pid_t child : ChildrenOf(supervisor)) (NameOf(child) == "tarn-xferkeep" ? keeper : receiver) = child;
  ASSERT_GT(keeper, 0);
  ASSERT_GT(receiver, 0);

  // SIGKILL cannot be caught, so the supervisor has no chance to stop its children or tidy up.
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  tarntest::WaitForExit(supervisor, std::chrono::seconds(5));
  EXPECT_NE(tarntest::WaitForExit(receiver, std::chrono::seconds(5)), -2) << "the receiver ends with its supervisor";
  EXPECT_TRUE(ARecordLands("/again")) << "the keeper started a supervisor, and it a receiver";
  // The order is now turned round: the first supervisor was the keeper's parent, while the new one
  // is its child.
  const std::vector<pid_t> started = ChildrenOf(keeper);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(NameOf(started[0]), "tarn-xferlog");

  // The keeper's SIGTERM ends them all, without a restart.
  ASSERT_EQ(kill(keeper, SIGTERM), 0);
  EXPECT_EQ(tarntest::WaitForExit(keeper, std::chrono::seconds(10)), 0);
  struct stat st;
  // The receiver may outlive the keeper for a moment, so its socket is given up to five seconds to
  // disappear.
  for (int i = 0; i < 500 && lstat(TarnXferLogSocketPath().c_str(), &st) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(lstat(TarnXferLogSocketPath().c_str(), &st), 0) << "the receiver has ended";
}

// A host killed hard the moment its supervisor has forked the keeper and
// the receiver, before either ran. All run on one CPU, the host, the
// supervisor and then its keeper ahead of everything else (what they fork
// does not inherit that): the supervisor runs until it waits, the host
// dies, and the receiver is the last to run.
[[noreturn]] void RunHostKilledAsItsReceiverStarts() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  sched_param ahead{};
  ahead.sched_priority = sched_get_priority_min(SCHED_FIFO);
  sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &ahead);
  const pid_t supervisor = TarnXferLogStart();
  sched_setscheduler(supervisor, SCHED_FIFO | SCHED_RESET_ON_FORK, &ahead);
  sched_yield();
  const std::vector<pid_t> children = ChildrenOf(supervisor);
  if (!children.empty()) sched_setscheduler(children[0], SCHED_FIFO | SCHED_RESET_ON_FORK, &ahead);
  kill(getpid(), SIGKILL);
  _exit(1);
}

// Every process below this one: the orphans of a killed host come here, as
// this process is a subreaper.
std::vector<pid_t> Descendants() {
  std::vector<pid_t> found = ChildrenOf(getpid());
  for (size_t i = 0; i < found.size(); ++i) {
    for (pid_t child : ChildrenOf(found[i])) found.push_back(child);
  }
  return found;
}

// The processes below this one still running after up to limit; those that
// ended are reaped.
std::vector<pid_t> DescendantsRunningAfter(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> running = Descendants();
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(XferLog, AHostKilledAsItsReceiverStartsLeavesNoProcessOfItsTransferLog) {
  ASSERT_TRUE(DescendantsRunningAfter(std::chrono::seconds(10)).empty()) << "nothing of an earlier test runs";
  const int kHosts = 10;
  for (int host = 0; host < kHosts; ++host) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunHostKilledAsItsReceiverStarts();
    const std::vector<pid_t> left = DescendantsRunningAfter(std::chrono::seconds(10));
    std::string named;
    for (pid_t process : left) named += " " + std::to_string(process) + " " + NameOf(process);
    for (pid_t process : left) kill(process, SIGKILL);
    DescendantsRunningAfter(std::chrono::seconds(5));
    ASSERT_TRUE(left.empty()) << "host " << host << " killed, still running:" << named;
  }
}

}  // namespace
