// HTTPS under load, through the real host over loopback: many full
// handshakes at once (each one needs a signature from the key process), and
// the key process and its keeper killed while handshakes run. The client is
// GnuTLS's, in this program, one fresh session per connection, so no
// handshake is resumed; it checks the handshake's signature against the
// certificate whether or not it trusts the certificate.
#include <dirent.h>
#include <gnutls/gnutls.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace {

const char kTls13[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
const char kTls12[] = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One connection with a fresh session: the handshake, then GET /favicon.svg.
// "" when the reply was a 200 after a full handshake; else what went wrong.
std::string FetchWithFullHandshake(int port, const char* priority) {
  static gnutls_certificate_credentials_t credentials = [] {
    gnutls_certificate_credentials_t made = nullptr;
    gnutls_certificate_allocate_credentials(&made);
    return made;
  }();
  const int fd = tarntest::ConnectLoopback(port);
  if (fd < 0) return "cannot connect";
  const timeval wait = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_priority_set_direct(session, priority, nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, 20000);
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  std::string failure;
  if (rc < 0) {
    failure = std::string("handshake: ") + gnutls_strerror(rc);
  } else if (gnutls_session_is_resumed(session) != 0) {
    failure = "resumed";
  } else {
    const std::string request = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (gnutls_record_send(session, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      failure = "cannot send the request";
    }
    char buffer[4096];
    while (failure.empty()) {
      const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    if (failure.empty() && reply.compare(0, 12, "HTTP/1.1 200") != 0) failure = "reply: " + reply.substr(0, 40);
  }
  gnutls_deinit(session);
  close(fd);
  return failure;
}

// The host's configuration for these tests: room for every client at once.
std::string LoadConfig(const tarntest::TempDir& dir) {
  return tarntest::WriteTestConfig(
      dir, "mode = single-user\nport = 0\ntls = on\nmax_children = 512\nmax_per_address = 512\n");
}

// count connections started at once (released together), each its own
// thread; the failures, one line each.
std::vector<std::string> AllAtOnce(int port, const char* priority, int count) {
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return go; });
      }
      const std::string failure = FetchWithFullHandshake(port, priority);
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure.empty()) failures.push_back(failure);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  released.notify_all();
  for (std::thread& client : clients) client.join();
  return failures;
}

TEST(ServeTlsLoad, SixtyFourFullHandshakesAtOnceAllComplete) {
  tarntest::TempDir dir;
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(LoadConfig(dir))) << host.Output();
  for (const char* priority : {kTls13, kTls12}) {
    for (int round = 0; round < 4; ++round) {
      const std::vector<std::string> failures = AllAtOnce(host.port(), priority, 64);
      EXPECT_TRUE(failures.empty()) << priority << ", round " << round + 1 << ": " << failures.size()
                                    << " of 64 failed, the first: " << failures.front();
    }
  }
}

// The socket inodes of the Unix sockets bound to path (from /proc/net/unix).
std::vector<std::string> SocketInodes(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::vector<std::string> inodes;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field[8];
    for (std::string& f : field) fields >> f;
    if (field[7] == path) inodes.push_back(field[6]);
  }
  return inodes;
}

// The inode of the TCP socket listening on 127.0.0.1:port (/proc/net/tcp).
std::string ListeningInode(int port) {
  char local[32];
  snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field[10];
    for (std::string& f : field) fields >> f;
    if (field[1] == local && field[3] == "0A") return field[9];
  }
  return "";
}

// Whether the process holds a descriptor of one of the sockets.
bool HoldsSocket(pid_t pid, const std::vector<std::string>& inodes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool holds = false;
  for (dirent* fd = readdir(folder); fd != nullptr && !holds; fd = readdir(folder)) {
    char target[128] = {};
    if (readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
    for (const std::string& inode : inodes) holds = holds || std::string(target) == "socket:[" + inode + "]";
  }
  closedir(folder);
  return holds;
}

// The process that listens on the key socket: the one holding a descriptor
// of the socket bound to its path; -1 when none does.
pid_t KeyProcess(const std::string& socketPath) {
  const std::vector<std::string> inodes = SocketInodes(socketPath);
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  for (dirent* entry = readdir(proc); entry != nullptr && found < 0; entry = readdir(proc)) {
    const pid_t pid = atoi(entry->d_name);
    if (pid > 0 && HoldsSocket(pid, inodes)) found = pid;
  }
  closedir(proc);
  return found;
}

pid_t ParentOf(pid_t pid) {
  const std::string status = tarntest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("PPid:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 5);
}

// A key process other than before, once it listens (within 10 s); -1 if none.
pid_t NewKeyProcess(const std::string& socketPath, pid_t before) {
  for (int i = 0; i < 200; ++i) {
    const pid_t now = KeyProcess(socketPath);
    if (now > 0 && now != before) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Clients that each fetch with a full handshake, one connection after
// another, until stopped; every attempt noted with its start and end.
class HandshakeLoad {
 public:
  struct Attempt {
    long long startMs, endMs;
    std::string failure;
  };

  HandshakeLoad(int port, const char* priority, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port, priority] {
        while (!stop_) {
          Attempt attempt{NowMs(), 0, ""};
          attempt.failure = FetchWithFullHandshake(port, priority);
          attempt.endMs = NowMs();
          std::lock_guard<std::mutex> lock(mutex_);
          attempts_.push_back(attempt);
        }
      });
    }
  }
  ~HandshakeLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Once stopped.
  const std::vector<Attempt>& attempts() const { return attempts_; }
  size_t Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_.size();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Attempt> attempts_;
  std::vector<std::thread> threads_;
};

// What became of the attempts around a kill at killMs: those in flight then
// may fail; every one started after it must succeed, and some must have.
void ExpectOnlyThoseInFlightFailed(const std::vector<HandshakeLoad::Attempt>& attempts, long long killMs, int clients) {
  int inFlightFailed = 0;
  int earlierFailed = 0;
  int laterServed = 0;
  std::vector<std::string> laterFailures;
  for (const HandshakeLoad::Attempt& attempt : attempts) {
    if (attempt.endMs < killMs) {
      earlierFailed += !attempt.failure.empty();
    } else if (attempt.startMs > killMs) {
      if (attempt.failure.empty()) {
        ++laterServed;
      } else {
        laterFailures.push_back(attempt.failure);
      }
    } else if (!attempt.failure.empty()) {
      ++inFlightFailed;
    }
  }
  EXPECT_EQ(earlierFailed, 0);
  EXPECT_LE(inFlightFailed, clients);
  EXPECT_TRUE(laterFailures.empty()) << laterFailures.size() << " of "
                                     << laterFailures.size() + static_cast<size_t>(laterServed)
                                     << " handshakes started after the kill failed, the first: " << laterFailures[0];
  EXPECT_GE(laterServed, clients) << "too few handshakes after the kill to tell";
}

// Runs the load, kills victim(socketPath) once it is under way, and lets the
// load go on until the host has served clients * 4 more after the kill.
// The attempts and when the kill was.
struct KillRun {
  std::vector<HandshakeLoad::Attempt> attempts;
  long long killMs = 0;
};

KillRun KillUnderLoad(int port, const char* priority, int clients, pid_t victim) {
  KillRun run;
  HandshakeLoad load(port, priority, clients);
  const long long until = NowMs() + 20000;
  while (load.Done() < static_cast<size_t>(clients) * 2 && NowMs() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.killMs = NowMs();
  kill(victim, SIGKILL);
  const size_t before = load.Done();
  while (load.Done() < before + static_cast<size_t>(clients) * 4 && NowMs() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // And a little longer, past the keeper's restart delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  load.Stop();
  run.attempts = load.attempts();
  return run;
}

class ServeTlsFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start(LoadConfig(dir_), {"TARN_LOG_FILE=" + log_})) << host_.Output();
    keyProcess_ = KeyProcess(socket_);
    ASSERT_GT(keyProcess_, 0) << "no process listens on " << socket_;
  }

  tarntest::TempDir dir_;
  std::string log_ = dir_ / "host.log";
  std::string socket_ = dir_ / "state/tls/key.socket";
  tarntest::ServeHost host_;
  pid_t keyProcess_ = -1;
};

TEST_F(ServeTlsFaults, AKilledKeyProcessIsStartedAgainAndServesTheNextHandshakes) {
  const int kClients = 16;
  pid_t victim = keyProcess_;
  for (const char* priority : {kTls13, kTls12}) {
    SCOPED_TRACE(priority);
    const KillRun run = KillUnderLoad(host_.port(), priority, kClients, victim);
    ExpectOnlyThoseInFlightFailed(run.attempts, run.killMs, kClients);
    const pid_t next = NewKeyProcess(socket_, victim);
    ASSERT_GT(next, 0) << "no new key process; log:\n" << tarntest::ReadFile(log_);
    victim = next;
  }
  EXPECT_TRUE(AllAtOnce(host_.port(), kTls13, 64).empty());
}

TEST_F(ServeTlsFaults, AKilledKeeperIsStartedAgainWithANewKeyProcessAndLogged) {
  const int kClients = 16;
  const pid_t keeper = ParentOf(keyProcess_);
  ASSERT_EQ(ParentOf(keeper), host_.pid()) << "the keeper is the supervisor's child";
  const KillRun run = KillUnderLoad(host_.port(), kTls13, kClients, keeper);
  ExpectOnlyThoseInFlightFailed(run.attempts, run.killMs, kClients);
  const pid_t next = NewKeyProcess(socket_, keyProcess_);
  ASSERT_GT(next, 0) << "no new key process; log:\n" << tarntest::ReadFile(log_);
  const pid_t newKeeper = ParentOf(next);
  EXPECT_NE(newKeeper, keeper);
  EXPECT_EQ(ParentOf(newKeeper), host_.pid());
  EXPECT_NE(tarntest::ReadFile(log_).find("the TLS keeper ended; starting it again"), std::string::npos)
      << tarntest::ReadFile(log_);
  // Forked by the supervisor after it opened its listening socket, neither
  // holds that: it would keep the port open after the host stopped.
  const std::string listening = ListeningInode(host_.port());
  ASSERT_FALSE(listening.empty());
  EXPECT_FALSE(HoldsSocket(newKeeper, {listening}));
  EXPECT_FALSE(HoldsSocket(next, {listening}));

  // The new keeper keeps its key process running in turn.
  const KillRun again = KillUnderLoad(host_.port(), kTls12, kClients, next);
  ExpectOnlyThoseInFlightFailed(again.attempts, again.killMs, kClients);
  EXPECT_GT(NewKeyProcess(socket_, next), 0);
}

}  // namespace
