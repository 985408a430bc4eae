// HTTPS through the TLS fronts of the real host over loopback: a kept
// connection with pipelined requests answered in order, a session resumed on
// a new connection, the front's account and what it maps, and a front
// killed in the middle of connections. The client is GnuTLS's, here.
#include <dirent.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;

// One client connection over TLS, read reply by reply.
class TlsClient {
 public:
  explicit TlsClient(int port, const gnutls_datum_t* resume = nullptr) : fd_(tarntest::ConnectLoopback(port)) {
    static gnutls_certificate_credentials_t credentials = [] {
      gnutls_certificate_credentials_t made = nullptr;
      gnutls_certificate_allocate_credentials(&made);
      return made;
    }();
    if (fd_ < 0) return;
    const timeval wait = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session_, fd_);
    if (resume != nullptr) gnutls_session_set_data(session_, resume->data, resume->size);
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    ok_ = rc == 0;
  }
  ~TlsClient() {
    if (session_ != nullptr) gnutls_deinit(session_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  bool resumed() const { return gnutls_session_is_resumed(session_) != 0; }
  // What resumes this session on another connection (TLS 1.3 sends its
  // ticket after the handshake, so after a reply).
  std::string SessionData() {
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(session_, &data) < 0) return "";
    std::string out(reinterpret_cast<char*>(data.data), data.size);
    gnutls_free(data.data);
    return out;
  }
  bool Send(const std::string& raw) {
    return gnutls_record_send(session_, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
  }
  // The next whole reply; status 0 when none came (closed() then says
  // whether the server ended the connection).
  HttpResponse Next() {
    for (;;) {
      HttpResponse reply;
      if (tarntest::TakeWholeReply(&buffer_, &reply)) return reply;
      if (!Fill()) return HttpResponse();
    }
  }
  // True when the server ends the connection without sending more.
  bool EndsWithoutMore() { return !Fill() && closed_ && buffer_.empty(); }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n;
    // AGAIN also follows a message after the handshake (a ticket) with no
    // data yet; the socket's own timeout is 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      n = gnutls_record_recv(session_, chunk, sizeof chunk);
    } while ((n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) && std::chrono::steady_clock::now() < deadline);
    if (n <= 0) {
      // close_notify, the TCP end or a reset: the connection is over; a
      // timeout is not.
      closed_ = n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION || (n < 0 && n != GNUTLS_E_AGAIN);
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
  std::string buffer_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The processes named name under the host (its acceptors' children).
// Until pid has exited (a zombie, or gone), within ms: only then has the
// kernel closed its descriptors. kill() returns before that, and a
// connection handed to a front in the moment between is lost with it.
bool ExitedWithin(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<pid_t> ProcessesNamed(const tarntest::ServeHost& host, const std::string& name) {
  std::vector<pid_t> found;
  for (pid_t acceptor : host.Acceptors()) {
    for (pid_t child : tarntest::ChildrenOf(acceptor)) {
      if (tarntest::ProcessName(child) == name) found.push_back(child);
    }
  }
  return found;
}

std::string StatusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    const size_t start = line.find_first_not_of("\t ", name.size() + 1);
    const size_t end = line.find_last_not_of("\t ");
    return start == std::string::npos ? "" : line.substr(start, end - start + 1);
  }
  return "";
}

// The inode of the host's end of the client's TCP connection from local
// port clientPort (in /proc/net/tcp), as "socket:[N]".
std::string ServerSocketOf(int hostPort, int clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const int localPort = static_cast<int>(strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    const int remotePort = static_cast<int>(strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
    if (localPort == hostPort && remotePort == clientPort) return "socket:[" + inode + "]";
  }
  return "";
}

bool HoldsDescriptorFor(pid_t pid, const std::string& socket) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(entries)) {
    char link[256];
    const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == socket) found = true;
  }
  closedir(entries);
  return found;
}

class ServeTlsFront : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kTlsFrontAccount, &front_)) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    const std::string config = tarntest::WriteTestConfig(
        dir_, "mode = system\nport = 0\ntls = on\nacceptors = 2\nmodule_dir = " TARN_TEST_MODULE_DIR "\n");
    ASSERT_TRUE(host_.Start(config)) << host_.Output();
  }

  tarntest::TempDir dir_;
  tarntest::ServeHost host_;
  tarntest::TestUser front_;
};

TEST_F(ServeTlsFront, AKeptConnectionAnswersPipelinedRequestsInOrderAfterOneHandshake) {
  TlsClient client(host_.port());
  ASSERT_TRUE(client.ok());
  // Three at once, then one more after their replies, then one that closes.
  ASSERT_TRUE(client.Send(Get("/favicon.svg") + Get("/app.js") + Get("/favicon.svg")));
  const char* const kTypes[] = {"image/svg+xml", "text/javascript", "image/svg+xml"};
  for (const char* type : kTypes) {
    const HttpResponse reply = client.Next();
    ASSERT_EQ(reply.status, 200) << type;
    EXPECT_EQ(reply.headers.at("content-type").rfind(type, 0), 0u) << reply.headers.at("content-type");
    EXPECT_EQ(reply.headers.at("connection"), "keep-alive");
    EXPECT_EQ(reply.headers.at("strict-transport-security"), "max-age=31536000");
  }
  ASSERT_TRUE(client.Send(Get("/app.js")));
  EXPECT_EQ(client.Next().status, 200);
  ASSERT_TRUE(client.Send(Get("/favicon.svg", "Connection: close\r\n")));
  const HttpResponse last = client.Next();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.headers.at("connection"), "close");
  EXPECT_TRUE(client.EndsWithoutMore());
}

TEST_F(ServeTlsFront, ASessionIsResumedOnANewConnectionAndKeptThere) {
  std::string ticket;
  {
    TlsClient first(host_.port());
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first.resumed());
    ASSERT_TRUE(first.Send(Get("/favicon.svg")));
    ASSERT_EQ(first.Next().status, 200);
    ticket = first.SessionData();
  }
  ASSERT_FALSE(ticket.empty());
  // Several, so that both acceptors' fronts are met: the ticket key is one.
  for (int i = 0; i < 4; ++i) {
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(&ticket[0]), static_cast<unsigned>(ticket.size())};
    TlsClient again(host_.port(), &data);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.resumed()) << i;
    for (int request = 0; request < 2; ++request) {
      ASSERT_TRUE(again.Send(Get("/favicon.svg")));
      EXPECT_EQ(again.Next().status, 200) << i;
    }
  }
}

TEST_F(ServeTlsFront, TheFrontRunsAsItsAccountWithNothingElseAndMapsNoModule) {
  TlsClient client(host_.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(Get("/favicon.svg")));
  ASSERT_EQ(client.Next().status, 200);
  const std::vector<pid_t> fronts = ProcessesNamed(host_, "tarn-tlsfront");
  ASSERT_FALSE(fronts.empty());
  const std::string ids = std::to_string(front_.uid);
  for (pid_t front : fronts) {
    EXPECT_EQ(StatusLine(front, "Uid"), ids + "\t" + ids + "\t" + ids + "\t" + ids);
    EXPECT_EQ(StatusLine(front, "Groups"), "");
    EXPECT_EQ(StatusLine(front, "CapEff"), "0000000000000000");
    EXPECT_EQ(StatusLine(front, "CapBnd"), "0000000000000000");
    EXPECT_EQ(StatusLine(front, "NoNewPrivs"), "1");
    const std::string maps = tarntest::ServeHost::MappedFiles(front);
    EXPECT_NE(maps.find("libtarntls.so"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(TARN_TEST_MODULE_DIR), std::string::npos) << maps;
    EXPECT_EQ(maps.find(TARN_MODULE_DIR), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libpam"), std::string::npos) << maps;
  }
  // The key's file is not the front's to read, though it may pass to the socket.
  const tarntest::RunResult read =
      tarntest::Run({"/usr/bin/setpriv", "--reuid=" + ids, "--regid=" + std::to_string(front_.gid), "--clear-groups",
                     "/bin/cat", dir_ / "state/tls/key.pem"});
  EXPECT_NE(read.exitCode, 0) << read.out;
}

TEST_F(ServeTlsFront, AFrontKilledMidConnectionClosesOnlyItsConnectionsAndTheHostGoesOn) {
  std::vector<std::unique_ptr<TlsClient>> clients;
  std::vector<int> clientPorts;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back(new TlsClient(host_.port()));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(clients.back()->Send(Get("/favicon.svg")));
    ASSERT_EQ(clients.back()->Next().status, 200);
  }
  // Each client's local port, from the server's side of /proc/net/tcp.
  const std::vector<pid_t> fronts = ProcessesNamed(host_, "tarn-tlsfront");
  ASSERT_FALSE(fronts.empty());
  const pid_t victim = fronts.front();
  std::vector<bool> atVictim;
  for (const auto& client : clients)
    atVictim.push_back(HoldsDescriptorFor(victim, ServerSocketOf(host_.port(), client->localPort())));
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  ASSERT_TRUE(ExitedWithin(victim, 10000));
  int lost = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const bool sent = clients[i]->Send(Get("/favicon.svg"));
    const HttpResponse reply = clients[i]->Next();
    if (atVictim[i]) {
      ++lost;
      EXPECT_EQ(reply.status, 0) << "a connection of the killed front answered";
    } else {
      EXPECT_TRUE(sent);
      EXPECT_EQ(reply.status, 200) << "a connection of another front was lost";
    }
  }
  EXPECT_GT(lost, 0);
  // New connections are served (by a new front where the old one was).
  for (int i = 0; i < 6; ++i) {
    TlsClient fresh(host_.port());
    ASSERT_TRUE(fresh.ok()) << i;
    ASSERT_TRUE(fresh.Send(Get("/favicon.svg")));
    EXPECT_EQ(fresh.Next().status, 200) << i;
  }
  EXPECT_TRUE(tarntest::ProcessRunning(host_.pid()));
}

}  // namespace
