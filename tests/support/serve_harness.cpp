#include "serve_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

namespace tarntest {

namespace {

// Steady clock, so a change of the system time can't stretch or cut a deadline.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast
  // first.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Stop comes before the close because its wait still drains the pipe, and a host writing to a pipe
// without a reader would get SIGPIPE.
ServeHost::~ServeHost() {
  if (pid_ > 0) Stop(5);
  if (out_ >= 0) close(out_);
}

std::string ServeHost::MappedFiles(pid_t pid) {
  std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string files, line;
  while (std::getline(maps, line)) {
    // The columns before the path hold no slash, so the first one starts the path; anonymous
    // mappings and names like [heap] have none and are skipped. A file mapped in several pieces is
    // listed once for each.
    const size_t slash = line.find('/');
    if (slash != std::string::npos) files += line.substr(slash) + "\n";
  }
  return files;
}

std::vector<pid_t> ServeHost::Acceptors() const {
  std::vector<pid_t> acceptors;
  for (pid_t child : ChildrenOf(pid_)) {
    if (ProcessName(child) == "tarn-webapi") acceptors.push_back(child);
  }
  return acceptors;
}

std::vector<pid_t> ServeHost::AcceptorsOnceStarted(size_t count) const {
  std::vector<pid_t> acceptors = Acceptors();
  // 100 rounds of 50 ms. On timeout the list is shorter than count, so callers must check its
  // size.
  for (int i = 0; i < 100 && acceptors.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    acceptors = Acceptors();
  }
  return acceptors;
}

// Does at most one read of up to 4096 bytes. End of output closes the pipe and sets out_ to -1,
// which ends Start's loop early when the host exits.
void ServeHost::Collect(int waitMs) {
  if (out_ < 0) return;
  pollfd p = {out_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(out_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<size_t>(n));
  } else {
    close(out_);
    out_ = -1;
  }
}

bool ServeHost::Start(const std::string& config, const std::vector<std::string>& environment) {
  // Forgets the previous run, whose "listening" line would otherwise be taken for the new one.
  if (out_ >= 0) close(out_);
  out_ = -1;
  output_.clear();
  loginPath_.clear();
  port_ = 0;
  int pipeFds[2];
  // dup2 doesn't copy the close-on-exec flag, so the host keeps descriptors 1 and 2 but not the
  // pipe's original ends.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // putenv keeps the pointer it is given, so each string needs a copy that stays allocated until
    // exec.
    for (const std::string& assignment : environment) putenv(strdup(assignment.c_str()));
    // A hard limit of 0, the default, leaves the inherited limits alone. Exit status 126 means the
    // limit was refused, 127 that exec failed.
    if (openFiles_.second > 0) {
      const rlimit limit = {openFiles_.first, openFiles_.second};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execl(TARN_WEBAPI_BIN, TARN_WEBAPI_BIN, "serve", "--config", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While this process held the write end, the read end would never report end of file after the
  // host exits.
  close(pipeFds[1]);
  out_ = pipeFds[0];
  const long long deadline = NowMs() + 15000;
  while (NowMs() < deadline && out_ >= 0) {
    // http:// or, with TLS, https://
    const size_t listening = output_.find("://127.0.0.1:", output_.find("listening on http"));
    if (output_.find("listening on http") != std::string::npos && listening != std::string::npos &&
        output_.find('\n', listening) != std::string::npos) {
      port_ = atoi(output_.c_str() + listening + strlen("://127.0.0.1:"));
      const size_t login = output_.find("/login?token=");
      if (login != std::string::npos) loginPath_ = output_.substr(login, output_.find('\n', login) - login);
      return port_ > 0;
    }
    Collect(100);
  }
  // Waiting in Stop still collects output, so Output() can show why the start failed.
  Stop(5);
  return false;
}

std::string ServeHost::Output() {
  Collect(0);
  return output_;
}

int ServeHost::Wait(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  const long long deadline = NowMs() + timeoutSeconds * 1000LL;
  // Collect serves as the pause between checks and keeps the pipe from filling, which would block
  // a host that is writing its last lines. Once reaped, pid_ becomes -1 so that no later signal
  // goes to a reused pid.
  while (NowMs() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Collect(50);
  }
  return -1;
}

int ServeHost::Stop(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int status = Wait(timeoutSeconds);
  // A pid_ still set means Wait timed out. The blocking waitpid after SIGKILL leaves no zombie;
  // status is then -1, as it is for a host ended by a signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

int ConnectLoopback(int port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // The source port stays 0, so the kernel picks one; binding only fixes the address the server
  // sees as its peer.
  if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ProcessName(pid_t pid) {
  const std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return name.substr(0, name.find('\n'));
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    // The name may hold parentheses as well, so the last one counts: "12 (a) b) S 7" leaves " S
    // 7", state S and parent 7.
    const size_t close = stat.rfind(')');  // the name may hold spaces
    int parent = 0;
    char state = 0;
    if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == pid) {
      children.push_back(static_cast<pid_t>(atoi(name.c_str())));
    }
  }
  return children;
}

HttpResponse ParseHttpResponse(const std::string& text) {
  HttpResponse response;
  const size_t end = text.find("\r\n\r\n");
  // Without a complete header block the status stays 0, the mark for no reply.
  if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return response;
  response.status = atoi(text.c_str() + 9);
  size_t line = text.find("\r\n") + 2;
  // The last header's line break is found at end itself, so line becomes end + 2 and the loop
  // stops.
  while (line < end) {
    const size_t next = text.find("\r\n", line);
    const std::string header = text.substr(line, next - line);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      // Lower-case names let Remember find "set-cookie" however the server spells it; a header
      // sent twice keeps its last value.
      response.headers[Lower(header.substr(0, colon))] = header.substr(header.find_first_not_of(' ', colon + 1));
    }
    line = next + 2;
  }
  response.body = text.substr(end + 4);
  response.json = ParseJson(response.body);
  return response;
}

// Whether text holds a whole reply that keeps its connection: the server
// will not close it, so there is no end of stream to wait for.
bool KeptReplyComplete(const std::string& text) {
  size_t start = 0;
  if (text.compare(0, 12, "HTTP/1.1 100") == 0) {
    const size_t interim = text.find("\r\n\r\n");
    if (interim == std::string::npos) return false;
    start = interim + 4;
  }
  const size_t end = text.find("\r\n\r\n", start);
  if (end == std::string::npos) return false;
  const HttpResponse head = ParseHttpResponse(text.substr(start, end + 4 - start));
  auto connection = head.headers.find("connection");
  if (connection == head.headers.end() || Lower(connection->second) != "keep-alive") return false;
  auto length = head.headers.find("content-length");
  const size_t want = length == head.headers.end() ? 0 : static_cast<size_t>(atoll(length->second.c_str()));
  return text.size() - (end + 4) >= want;
}

HttpResponse ReadReply(int fd, int timeoutMs) {
  const long long start = NowMs();
  std::string text;
  bool closed = false;
  bool reset = false;
  const long long deadline = start + timeoutMs;
  while (NowMs() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - NowMs())) <= 0) break;
    char buffer[16384];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      closed = true;
      reset = n < 0 && errno == ECONNRESET;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    if (KeptReplyComplete(text)) break;
  }
  close(fd);
  HttpResponse response = ParseHttpResponse(text);
  // 100 Continue comes before the real reply.
  if (response.status == 100) response = ParseHttpResponse(text.substr(text.find("\r\n\r\n") + 4));
  response.closedByServer = closed;
  response.reset = reset;
  response.elapsedMs = NowMs() - start;
  return response;
}

HttpResponse HttpExchange(int port, const std::string& raw, int timeoutMs) {
  const long long start = NowMs();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return HttpResponse();
  size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    sent += static_cast<size_t>(n);
  }
  // Connecting and sending count against the same timeout: of 15000 ms with 200 spent, 14800
  // remain for the reply.
  HttpResponse response = ReadReply(fd, static_cast<int>(std::max(0LL, start + timeoutMs - NowMs())));
  response.elapsedMs = NowMs() - start;
  return response;
}

std::string PostRequest(const std::string& path, const std::string& body, const std::string& contentType,
                        const std::vector<std::string>& headers) {
  std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Extra headers come without line ends; the empty line added after them closes the header block.
  for (const std::string& header : headers) raw += header + "\r\n";
  return raw + "\r\n" + body;
}

void WebClient::Remember(const HttpResponse& response) {
  auto setCookie = response.headers.find("set-cookie");
  // Only the name=value pair goes back to the server: "tarn_session=abc; Path=/" is kept as
  // "tarn_session=abc".
  if (setCookie != response.headers.end()) cookie = setCookie->second.substr(0, setCookie->second.find(';'));
  if (response.status == 200 && response.json["data"]["token"].isString())
    token = response.json["data"]["token"].asString();
}

HttpResponse WebClient::OpenLogin(const std::string& loginPath) {
  const HttpResponse response = HttpExchange(port_, "GET " + loginPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Remember(response);
  return response;
}

HttpResponse WebClient::Post(const std::string& body, const std::string& contentType) {
  std::vector<std::string> headers;
  if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
  // With sendToken off a test can post with the cookie alone while the token stays stored.
  if (sendToken && !token.empty()) headers.push_back("X-Tarn-Token: " + token);
  return HttpExchange(port_, PostRequest("/webapi/entry", body, contentType, headers));
}

std::string LoginBody(const std::string& account, const std::string& password) {
  Json::Value body;
  body["api"] = "TARN.API.Auth";
  body["version"] = 1;
  body["method"] = "login";
  body["account"] = account;
  body["passwd"] = password;
  return Json::writeString(Json::StreamWriterBuilder(), body);
}

HttpResponse WebClient::Login(const std::string& account, const std::string& password) {
  const HttpResponse response = Post(LoginBody(account, password), "application/json");
  Remember(response);
  return response;
}

// The stored cookie and token are not cleared, so a later post still presents the old session.
HttpResponse WebClient::Logout() { return EntryForm("api=TARN.API.Auth&version=1&method=logout"); }

HttpResponse WebClient::Entry(const std::string& api, const std::string& method, Json::Value params, int version) {
  // These three overwrite members of the same name in params, which is a copy, so the caller's
  // value is unchanged.
  params["api"] = api;
  params["version"] = version;
  params["method"] = method;
  Json::StreamWriterBuilder writer;
  return Post(Json::writeString(writer, params), "application/json");
}

HttpResponse WebClient::EntryForm(const std::string& fields) {
  return Post(fields, "application/x-www-form-urlencoded");
}

std::string WriteOwnPamService(const std::string& dir) {
  mkdir((dir + "/pam.d").c_str(), 0755);
  WriteFile(dir + "/pam.d/tarn-test", "auth required pam_unix.so\naccount required pam_unix.so\n");
  return "pam_service = tarn-test\npam_config_dir = " + dir + "/pam.d\n";
}

std::string SystemHostSettings(const std::string& dir) { return "mode = system\nport = 0\n" + WriteOwnPamService(dir); }

std::string ShareSettings(const std::string& name, const std::string& path, const std::string& rw) {
  return "[share " + name + "]\npath = " + path + "\nrw = " + rw + "\n";
}

}  // namespace tarntest
