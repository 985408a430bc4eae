#include "serve_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "envelope.h"
#include "host_settings.h"
#include "http_request.h"
#include "http_worker.h"
#include "module_registry.h"
#include "serve_settings.h"
#include "session_store.h"
#include "tarn/conf.h"
#include "tarn/log.h"
#include "tarn/net.h"
#include "tarn/supervise.h"
#include "tarn/users.h"
#include "tarn/webapi.h"
#include "tarn/xferlog.h"

namespace {

const char kUsage[] = "usage: tarn-webapi serve [--config FILE]\n";
const int kBacklog = 1024;

int Refuse(const std::string& why) {
  fprintf(stderr, "tarn-webapi serve: %s\n", why.c_str());
  TarnLog(LOG_ERR, "tarn-webapi: serve refused to start: %s", why.c_str());
  return 1;
}

std::string BaseUrl(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class Supervisor {
 public:
  Supervisor(int listenFd, int signalFd, const ServeContext& context)
      : listenFd_(listenFd), signalFd_(signalFd), context_(context) {
    workers_.reserve(static_cast<size_t>(context.settings->maxChildren));
  }

  void Run() {
    while (!(stopping_ && workers_.empty())) {
      const bool canAccept = !stopping_ && static_cast<int>(workers_.size()) < context_.settings->maxChildren;
      const int ready = TarnWaitReadable(canAccept ? listenFd_ : -1, signalFd_, -1);
      if (TarnSignalEventsRead(signalFd_) == TarnSignalEvent::kStop && !stopping_) StopAccepting();
      Reap();
      if (ready == 1 && canAccept && !stopping_) AcceptWaiting();
    }
  }

 private:
  void StopAccepting() {
    stopping_ = true;
    TarnNetClose(listenFd_);
    listenFd_ = -1;
    TarnLog(LOG_INFO, "tarn-webapi: stopping; %zu requests still running", workers_.size());
  }

  // Orphaned background tasks are reaped here too (we are their subreaper);
  // only request processes count against the cap.
  void Reap() {
    pid_t pid;
    while ((pid = TarnProcReapOne()) > 0) {
      const auto found = std::find(workers_.begin(), workers_.end(), pid);
      if (found == workers_.end()) continue;
      *found = workers_.back();
      workers_.pop_back();
    }
  }

  void AcceptWaiting() {
    while (static_cast<int>(workers_.size()) < context_.settings->maxChildren) {
      const int fd = TarnNetAccept(listenFd_);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          TarnLog(LOG_ERR, "tarn-webapi: accept: %m");
          TarnSleepMs(10);  // out of descriptors or memory: do not spin
        }
        return;
      }
      const pid_t pid = TarnProcForkWorker();
      if (pid == 0) {
        TarnNetClose(listenFd_);
        TarnNetClose(signalFd_);
        ServeConnection(fd, context_);
        fflush(nullptr);
        _exit(0);
      }
      TarnNetClose(fd);
      if (pid < 0) {
        TarnLog(LOG_ERR, "tarn-webapi: fork: %m");
        return;
      }
      workers_.push_back(pid);
    }
  }

  int listenFd_;
  int signalFd_;
  const ServeContext& context_;
  bool stopping_ = false;
  // The running request processes, at most maxChildren: a flat table,
  // reserved once, so that the loop allocates nothing. Every page the
  // parent writes between two forks is copied by the next one's first write.
  std::vector<pid_t> workers_;
};

// jsoncpp binds its functions lazily, on first call, in whichever process
// calls them. Every request process parses and writes JSON; one round trip
// here binds those functions once, in the parent, and the request processes
// inherit them bound. It maps nothing and writes a few pages once.
void BindJsonFunctions() {
  Json::Value value = TARN::WebAPIUtil::ParseJson(
      "{\"api\":\"TARN.Ondel.Property.Mtime\",\"version\":1,\"method\":\"get\",\"list\":[true,-1.5,null,\"x\"]}");
  value["data"]["mtime"] = "0";
  value["success"] = value.isMember("api") && value["version"].isIntegral() && value["list"].size() == 4;
  static_cast<void>(CompactJson(value));
}

}  // namespace

int ServeCommand(int argc, char** argv) {
  std::string config;
  const int status = ParseConfigOnlyArguments(argc, argv, kUsage, &config);
  if (status >= 0) return status;
  std::string reason;
  ServeSettings settings;
  if (!LoadHostConfig(config, &reason) || !LoadServeSettings(&settings, &reason)) return Refuse(reason);

  ServeContext context;
  context.settings = &settings;
  context.mode = ConfiguredMode();
  // Looked up in a child: a user lookup loads the name-service modules, and
  // the parent must not map them (every fork would copy them); each request
  // process loads them itself.
  if (!TarnProcAnswerApart([] { return TarnProcessUserName(); }, &context.singleUser)) {
    return Refuse(std::string("cannot look up the starting user: ") + strerror(errno));
  }
  if (context.mode == HostMode::kSingleUser && context.singleUser.empty()) {
    return Refuse("the starting user has no account name");
  }

  // Modules are loaded once, here, before the first request: every request
  // process inherits them without touching the loader.
  ModuleRegistry registry;
  if (!registry.LoadFolder(ModuleDir(), &reason)) return Refuse(reason);
  for (const std::string& refusal : registry.Refusals()) fprintf(stderr, "tarn-webapi: module refused: %s\n", refusal.c_str());
  context.registry = &registry;

  SessionStore sessions(settings);
  if (!sessions.Prepare(&reason)) return Refuse("session store: " + reason);
  sessions.Sweep();
  context.sessions = &sessions;

  // Before the listening socket exists, so the receiver never holds it.
  if (TarnXferLogStart() < 0) TarnLog(LOG_ERR, "tarn-webapi: cannot start the transfer-log receiver: %m");
  if (!TarnProcBecomeSubreaper()) return Refuse(std::string("cannot become a child subreaper: ") + strerror(errno));
  const int signalFd = TarnSignalEventsOpen();
  if (signalFd < 0) return Refuse(std::string("cannot watch signals: ") + strerror(errno));
  const int listenFd = TarnNetListen(settings.listenAddress, settings.port, kBacklog, &reason);
  if (listenFd < 0) return Refuse(reason);
  const std::string base = BaseUrl(settings.listenAddress, TarnNetLocalPort(listenFd));

  if (context.mode == HostMode::kSingleUser) {
    const std::string token = sessions.IssueLoginToken();
    if (token.empty()) return Refuse("cannot make a login address");
    // The one place the login secret appears: the terminal of whoever
    // started the host, never a log line.
    printf("tarn-webapi: single-user mode for %s; open this address to log in:\n  %s/login?token=%s\n",
           context.singleUser.c_str(), base.c_str(), token.c_str());
  }
  printf("tarn-webapi: listening on %s (%zu methods)\n", base.c_str(), registry.Rows().size());
  fflush(stdout);
  TarnLog(LOG_INFO, "tarn-webapi: listening on %s in %s mode", base.c_str(),
          context.mode == HostMode::kSystem ? "system" : "single-user");

  PrepareHttpParsing();
  BindJsonFunctions();
  Supervisor(listenFd, signalFd, context).Run();
  sessions.DropLoginTokens();
  TarnLog(LOG_INFO, "tarn-webapi: stopped");
  return 0;
}
