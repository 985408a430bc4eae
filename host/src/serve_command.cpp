#include "serve_command.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_options.h"
#include "host_settings.h"
#include "http_request.h"
#include "http_worker.h"
#include "module_registry.h"
#include "serve_settings.h"
#include "session_store.h"
#include "tarn/conf.h"
#include "tarn/fork_image.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/net.h"
#include "tarn/supervise.h"
#include "tarn/users.h"
#include "tarn/webapi.h"
#include "tarn/xferlog_receiver.h"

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
      : listenFd_(listenFd), signalFd_(signalFd), context_(context) {}

  bool Ready() const { return children_.ok(); }

  void Run() {
    while (!(stopping_ && children_.running() == 0)) {
      const bool canAccept = !stopping_ && children_.running() < context_.settings->maxChildren;
      const int fds[3] = {signalFd_, children_.fd(), canAccept ? listenFd_ : -1};
      bool readable[3];
      TarnWaitReadable(fds, readable, 3, -1);
      if (readable[0] && TarnStopRequested(signalFd_) && !stopping_) StopAccepting();
      if (readable[1]) children_.CollectEnded();
      if (readable[2] && !stopping_) AcceptWaiting();
    }
  }

 private:
  void StopAccepting() {
    stopping_ = true;
    TarnNetClose(listenFd_);
    listenFd_ = -1;
    TarnLog(LOG_INFO, "tarn-webapi: stopping; %d requests still running", children_.running());
  }

  void AcceptWaiting() {
    while (children_.running() < context_.settings->maxChildren) {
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
        TarnNetClose(children_.fd());
        ServeConnection(fd, context_);
        fflush(nullptr);
        _exit(0);
      }
      TarnNetClose(fd);
      if (pid < 0) {
        TarnLog(LOG_ERR, "tarn-webapi: fork: %m");
        return;
      }
      if (!children_.Add(pid)) {
        // Uncounted, it could take the host past its cap.
        TarnLog(LOG_ERR, "tarn-webapi: cannot watch request process %d (%m); stopping it", static_cast<int>(pid));
        kill(pid, SIGKILL);
      }
    }
  }

  int listenFd_;
  int signalFd_;
  const ServeContext& context_;
  bool stopping_ = false;
  TarnChildWatch children_;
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
  static_cast<void>(TarnJsonReplyText(value));
}

// The lookups every request makes, made once here in the parent: they load
// the name-service modules (and note that no name-service cache daemon
// answers) for every request process to inherit, instead of each loading
// them again. Their few mappings cost each fork less than the loading costs
// each request. A list of groups asks every source, as each request does.
void LoadNameServices(const std::string& user) {
  TarnAccount account;
  std::vector<gid_t> groups;
  if (TarnAccountByName(user, &account)) static_cast<void>(TarnAccountGroups(account, &groups));
  gid_t administrators;
  static_cast<void>(TarnGroupIdByName(TarnSettings::AdministratorsGroup(), &administrators));
}

}  // namespace

int ServeCommand(int argc, char** argv) {
  std::string config;
  const int status = ParseConfigOnlyArguments(argc, argv, "serve", kUsage, &config);
  if (status >= 0) return status;
  std::string reason;
  ServeSettings settings;
  if (!LoadHostConfig(config, &reason) || !LoadServeSettings(&settings, &reason)) return Refuse(reason);

  // One descriptor per running request process, and a few of its own.
  const unsigned long descriptors = static_cast<unsigned long>(settings.maxChildren) + 64;
  unsigned long hardLimit = 0;
  if (!TarnProcAllowDescriptors(descriptors, &hardLimit)) {
    return Refuse("max_children = " + std::to_string(settings.maxChildren) + " needs " + std::to_string(descriptors) +
                  " open files; the limit is " + std::to_string(hardLimit));
  }
  ServeContext context;
  context.settings = &settings;
  context.mode = ConfiguredMode();
  context.singleUser = TarnProcessUserName();
  LoadNameServices(context.singleUser);
  if (context.mode == HostMode::kSingleUser && context.singleUser.empty()) {
    return Refuse("the starting user has no account name");
  }

  // Modules are loaded once, here, before the first request: every request
  // process inherits them without touching the loader.
  ModuleRegistry registry;
  if (!registry.LoadFolder(ModuleDir(), &reason)) return Refuse(reason);
  for (const std::string& refusal : registry.Refusals())
    fprintf(stderr, "tarn-webapi: module refused: %s\n", refusal.c_str());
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
  // Last, with everything loaded: from here on the parent only accepts and
  // forks, and each fork copies less.
  TarnForkImageReport shape;
  if (TarnShapeForForking(&shape)) {
    TarnLog(LOG_INFO,
            "tarn-webapi: forking image: %d read-only areas shared, %d data areas joined, %d zero pages released",
            shape.relroShared, shape.dataMerged, shape.zeroPagesDropped);
  } else {
    TarnLog(LOG_NOTICE, "tarn-webapi: cannot shape the forking image (%m); forks copy more");
  }
  Supervisor supervisor(listenFd, signalFd, context);
  if (!supervisor.Ready()) return Refuse(std::string("cannot watch request processes: ") + strerror(errno));
  supervisor.Run();
  sessions.DropLoginTokens();
  TarnLog(LOG_INFO, "tarn-webapi: stopped");
  return 0;
}
