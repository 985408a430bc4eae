// The real `tarn-webapi serve` for tests: started on 127.0.0.1 with a test
// configuration (port 0: the host picks a free port and prints it), and a
// small HTTP client that speaks to it over loopback. Every wait is bounded.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace tarntest {

class ServeHost {
 public:
  ServeHost() = default;
  ~ServeHost();
  ServeHost(const ServeHost&) = delete;
  ServeHost& operator=(const ServeHost&) = delete;

  // Starts the host and waits until it listens. False (with its output in
  // Output()) when it exits or says nothing within the bound.
  bool Start(const std::string& config, const std::vector<std::string>& environment = {});
  // The host starts with this limit on open descriptors (soft, hard).
  void LimitOpenFiles(unsigned long soft, unsigned long hard) { openFiles_ = {soft, hard}; }
  // SIGTERM, then waits; the host's exit status, -1 when it had to be killed.
  int Stop(int timeoutSeconds = 15);
  // Waits for the host to end on its own; its exit status, -1 on timeout.
  int Wait(int timeoutSeconds);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "/login?token=..." of single-user mode; "" in system mode.
  const std::string& loginPath() const { return loginPath_; }
  std::string Output();
  // The files the host's parent (or the process pid) maps, one path a line
  // (from /proc/PID/maps).
  std::string MappedFiles() const { return MappedFiles(pid_); }
  static std::string MappedFiles(pid_t pid);
  // The host's accepting processes: its children but the transfer-log
  // receiver, which has a name of its own.
  std::vector<pid_t> Acceptors() const;
  // The acceptors once count of them run (the supervisor prints its address
  // before the last may have started), or those there are after 5 s.
  std::vector<pid_t> AcceptorsOnceStarted(size_t count) const;

 private:
  void Collect(int waitMs);
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string loginPath_;
  std::string output_;
  std::pair<unsigned long, unsigned long> openFiles_ = {0, 0};
};

struct HttpResponse {
  int status = 0;                              // 0: no reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json::Value json;
  bool closedByServer = false;
  bool reset = false;  // the server's close reset the connection
  long long elapsedMs = 0;
};

// Connects to 127.0.0.1:port, sends raw, reads until the server closes (or
// timeoutMs passes) and parses what came.
HttpResponse HttpExchange(int port, const std::string& raw, int timeoutMs = 15000);
// Reads the reply on a connected socket until the server closes it, or the
// whole reply has come with "Connection: keep-alive" (or timeoutMs passes),
// closes the socket and parses what came.
HttpResponse ReadReply(int fd, int timeoutMs = 15000);
HttpResponse ParseHttpResponse(const std::string& text);
// A connection from the loopback address `from` (any of 127.0.0.0/8).
int ConnectLoopback(int port, const std::string& from = "127.0.0.1");

// Writes a PAM service of the test's own (pam_unix) under dir, so that a
// system-mode host logs in through it with nothing installed in /etc/pam.d,
// and answers the settings that name it.
std::string WriteOwnPamService(const std::string& dir);
// The settings of a system-mode host on a free port that logs in through the
// test's own PAM service, written under dir.
std::string SystemHostSettings(const std::string& dir);
// A share section: its name, real path and the accounts that may write.
std::string ShareSettings(const std::string& name, const std::string& path, const std::string& rw);
// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid);
// The name /proc/PID/comm shows; "" once the process is gone.
std::string ProcessName(pid_t pid);

// A client of one session.
class WebClient {
 public:
  explicit WebClient(int port) : port_(port) {}
  // Single-user mode: opens the one-time address; keeps cookie and token.
  HttpResponse OpenLogin(const std::string& loginPath);
  // System mode: TARN.API.Auth login.
  HttpResponse Login(const std::string& account, const std::string& password);
  HttpResponse Logout();
  // POST /webapi/entry with a JSON object body (api, version, method added).
  HttpResponse Entry(const std::string& api, const std::string& method, Json::Value params = Json::objectValue,
                     int version = 1);
  // The same with form fields (raw, already encoded) as the body.
  HttpResponse EntryForm(const std::string& fields);

  std::string cookie;  // "tarn_session=..."
  std::string token;   // the X-Tarn-Token value
  bool sendToken = true;

 private:
  HttpResponse Post(const std::string& body, const std::string& contentType);
  void Remember(const HttpResponse& response);
  int port_;
};

std::string PostRequest(const std::string& path, const std::string& body, const std::string& contentType,
                        const std::vector<std::string>& headers);
// The JSON body of a TARN.API.Auth login.
std::string LoginBody(const std::string& account, const std::string& password);

}  // namespace tarntest
