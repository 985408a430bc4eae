#include "serve_command.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address_counts.h"
#include "command_options.h"
#include "config_reload.h"
#include "host_settings.h"
#include "http_request.h"
#include "http_worker.h"
#include "login_backoff.h"
#include "login_notice.h"
#include "module_registry.h"
#include "net.h"
#include "serve_acceptor.h"
#include "serve_settings.h"
#include "service_manager.h"
#include "session_store.h"
#include "supervise.h"
#include "tarn/conf.h"
#include "tarn/dornlib.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/users.h"
#include "tarn/webapi.h"
#include "tls_host.h"
#include "xferlog_receiver.h"

namespace {

const char kUsage[] = "usage: tarn-webapi serve [--config FILE]\n";
const int kBacklog = 1024;

int Refuse(const std::string& why) {
  fprintf(stderr, "tarn-webapi serve: %s\n", why.c_str());
  TarnLog(LOG_ERR, "tarn-webapi: serve refused to start: %s", why.c_str());
  return 1;
}

std::string BaseUrl(const std::string& scheme, const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Restarting an acceptor that ended this soon after its start waits this
// long, so that one failing at once does not turn into a fork loop.
const long long kQuickEndMs = 1000;

// The root process: it starts the acceptors, restarts one that ends, and on a
// stop signal passes the stop on and waits for them. Background tasks whose
// request process has ended are adopted and reaped here (a subreaper that
// ignores SIGCHLD); the transfer-log receiver is its child too, and so is
// the TLS keeper, started again here when it ends.
class Supervisor {
 public:
  Supervisor(int listenFd, ConnectionKind listenKind, int redirectFd, int signalFd, const ServeContext& context,
             TlsKeeperWatch* tlsKeeper)
      : listenFd_(listenFd),
        listenKind_(listenKind),
        redirectFd_(redirectFd),
        signalFd_(signalFd),
        context_(context),
        tlsKeeper_(tlsKeeper) {
    const int count = context.settings->acceptors;
    acceptors_.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      // max_children shared out; the first ones take the remainder.
      acceptors_[i].share = context.settings->maxChildren / count + (i < context.settings->maxChildren % count);
      acceptors_[i].keptShare =
          context.settings->keepaliveConnections / count + (i < context.settings->keepaliveConnections % count);
      acceptors_[i].column = i;
    }
  }

  // Columns and room for two generations of acceptors: those a reload
  // started and those still finishing their requests (config_reload.h).
  bool Prepare() { return perAddress_.Create(2 * context_.settings->maxChildren, 2 * context_.settings->acceptors); }

  void Run() {
    for (size_t i = 0; i < acceptors_.size(); ++i) Start(static_cast<int>(i));
    while (!(stopping_ && Running() == 0 && !reload_.Draining())) {
      int fds[kTarnWaitReadableMax];
      bool readable[kTarnWaitReadableMax];
      const int count = static_cast<int>(acceptors_.size()) + 2;
      fds[0] = signalFd_;
      fds[1] = tlsKeeper_->fd();
      for (size_t i = 0; i < acceptors_.size(); ++i) fds[i + 2] = acceptors_[i].handle;
      TarnWaitReadable(fds, readable, count, reload_.WaitMs(NextRestartWaitMs()));
      const TarnServiceSignals signals = readable[0] ? TarnServiceSignalsRead(signalFd_) : TarnServiceSignals();
      if (signals.stop && !stopping_) Stop();
      if (signals.reload) reload_.Requested();
      for (int column : reload_.Drained()) perAddress_.ClearColumn(column);
      if (!stopping_ && reload_.Due()) Reload();
      // While stopping, a keeper that ended (stopped with the rest) is only
      // let go.
      if (readable[1] && stopping_) tlsKeeper_->Forget();
      if (readable[1] && !stopping_) tlsKeeper_->Ended();
      for (size_t i = 0; i < acceptors_.size(); ++i) {
        if (readable[i + 2]) Ended(static_cast<int>(i));
      }
      if (!stopping_) {
        RestartDue();
        tlsKeeper_->RestartIfDue();
      }
    }
  }

 private:
  struct Acceptor {
    int share = 1;
    int keptShare = 0;
    int column = 0;   // in the address table; a reload moves it to the other half
    int handle = -1;  // process descriptor; -1 when not running
    long long startedMs = 0;
    long long restartAtMs = -1;  // when an ended one is due to start again
  };

  void Start(int index) {
    Acceptor& acceptor = acceptors_[static_cast<size_t>(index)];
    acceptor.restartAtMs = -1;
    // Whatever the column's last acceptor counted went with it, however it
    // ended (one killed at once for want of a handle never reaches Ended).
    perAddress_.ClearColumn(acceptor.column);
    acceptor.startedMs = TarnNowMs();
    const pid_t supervisor = getpid();
    const pid_t pid = TarnProcForkSupervising();
    if (pid == 0) {
      // A supervisor killed outright leaves its acceptors to drain.
      if (!TarnProcStopWithParent(SIGTERM, supervisor)) _exit(0);
      for (const Acceptor& other : acceptors_) TarnNetClose(other.handle);
      TarnNetClose(tlsKeeper_->fd());
      AcceptorPlan plan;
      plan.index = acceptor.column;
      plan.maxChildren = acceptor.share;
      plan.maxKept = acceptor.keptShare;
      plan.listenFd = listenFd_;
      plan.listenKind = listenKind_;
      plan.redirectFd = redirectFd_;
      plan.signalFd = signalFd_;
      plan.perAddress = &perAddress_;
      RunAcceptor(plan, context_);
      fflush(nullptr);
      _exit(0);
    }
    if (pid > 0) acceptor.handle = TarnProcOpenHandle(pid);
    if (acceptor.handle < 0) {
      // Not started, or started and unwatchable: without a handle it could
      // neither be stopped nor restarted, so it must not run.
      if (pid > 0) kill(pid, SIGKILL);
      TarnLog(LOG_ERR, "tarn-webapi: cannot start acceptor %d: %m", index);
      acceptor.restartAtMs = TarnNowMs() + kQuickEndMs;
    }
  }

  void Ended(int index) {
    Acceptor& acceptor = acceptors_[static_cast<size_t>(index)];
    TarnNetClose(acceptor.handle);
    acceptor.handle = -1;
    // Its request processes run on under this process, uncounted; what it
    // had counted for their addresses is forgotten with it.
    perAddress_.ClearColumn(acceptor.column);
    if (stopping_) return;
    const bool quick = TarnNowMs() - acceptor.startedMs < kQuickEndMs;
    TarnLog(LOG_ERR, "tarn-webapi: acceptor %d ended; starting it again%s", index, quick ? " in a second" : "");
    acceptor.restartAtMs = TarnNowMs() + (quick ? kQuickEndMs : 0);
  }

  void RestartDue() {
    const long long now = TarnNowMs();
    for (size_t i = 0; i < acceptors_.size(); ++i) {
      if (acceptors_[i].restartAtMs >= 0 && acceptors_[i].restartAtMs <= now) Start(static_cast<int>(i));
    }
  }

  int NextRestartWaitMs() const {
    if (stopping_) return -1;
    long long wait = tlsKeeper_->MsUntilRestart();
    for (const Acceptor& acceptor : acceptors_) {
      if (acceptor.restartAtMs < 0) continue;
      const long long left = std::max(0LL, acceptor.restartAtMs - TarnNowMs());
      if (wait < 0 || left < wait) wait = left;
    }
    return static_cast<int>(wait);
  }

  // The configuration read again; acceptors forked from here on, and so
  // their request processes, act on it. Those running finish the requests
  // they hold on what they began with and end, as on a stop.
  void Reload() {
    TarnServiceNotifyReloading();
    std::string reason;
    if (!ReloadHostConfig(&reason)) {
      TarnLog(LOG_ERR, "tarn-webapi: reload refused, the configuration stays as it was: %s", reason.c_str());
      TarnServiceNotify("READY=1");
      return;
    }
    const int count = static_cast<int>(acceptors_.size());
    for (Acceptor& acceptor : acceptors_) {
      if (acceptor.handle >= 0) {
        TarnProcSignalHandle(acceptor.handle, SIGTERM);
        reload_.Drain(acceptor.handle, acceptor.column);
        acceptor.handle = -1;
      }
      // The other generation's column: the old one still counts its own.
      acceptor.column = acceptor.column < count ? acceptor.column + count : acceptor.column - count;
    }
    for (int i = 0; i < count; ++i) Start(i);
    TarnLog(LOG_INFO, "tarn-webapi: configuration %s read again; new connections follow it", TarnConfPath().c_str());
    TarnServiceNotify("READY=1");
  }

  void Stop() {
    stopping_ = true;
    TarnServiceNotify("STOPPING=1");
    // The acceptors close their copies; with this one gone, nobody listens.
    TarnNetClose(listenFd_);
    listenFd_ = -1;
    TarnNetClose(redirectFd_);
    redirectFd_ = -1;
    for (const Acceptor& acceptor : acceptors_) {
      if (acceptor.handle >= 0) TarnProcSignalHandle(acceptor.handle, SIGTERM);
    }
    TarnLog(LOG_INFO, "tarn-webapi: stopping; %d acceptors let their requests finish", Running());
  }

  int Running() const {
    int running = 0;
    for (const Acceptor& acceptor : acceptors_) running += acceptor.handle >= 0;
    return running;
  }

  int listenFd_;
  ConnectionKind listenKind_;
  int redirectFd_;
  int signalFd_;
  const ServeContext& context_;
  TlsKeeperWatch* tlsKeeper_;
  bool stopping_ = false;
  std::vector<Acceptor> acceptors_;
  ReloadDrain reload_;
  TarnAddressCounts perAddress_;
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
  HostTls tls;
  if (!LoadHostConfig(config, &reason) || !LoadServeSettings(&settings, &reason) ||
      !LoadTlsSettings(settings, &tls.settings, &reason)) {
    return Refuse(reason);
  }

  // Three descriptors per running request process (its process descriptor,
  // its connection and its channel), one per kept connection, and a few of
  // its own.
  const unsigned long descriptors = 3UL * static_cast<unsigned long>(settings.maxChildren) +
                                    static_cast<unsigned long>(settings.keepaliveConnections) + 64;
  unsigned long hardLimit = 0;
  if (!TarnProcAllowDescriptors(descriptors, &hardLimit)) {
    return Refuse("max_children = " + std::to_string(settings.maxChildren) + " needs " + std::to_string(descriptors) +
                  " open files; the limit is " + std::to_string(hardLimit));
  }
  ServeContext context;
  context.settings = &settings;
  context.mode = ConfiguredMode();
  context.singleUser = TarnKeepProcessUserName();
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
  // Shared by every process forked from here on.
  LoginBackOff loginBackOff(settings);
  if (context.mode == HostMode::kSystem) {
    if (!loginBackOff.Prepare()) return Refuse(std::string("cannot keep login failures: ") + strerror(errno));
    context.loginBackOff = &loginBackOff;
  }

  // Before the listening socket exists, so the receiver never holds it.
  if (TarnXferLogStart() < 0) TarnLog(LOG_ERR, "tarn-webapi: cannot start the transfer-log receiver: %m");
  if (!TarnProcBecomeSubreaper()) return Refuse(std::string("cannot become a child subreaper: ") + strerror(errno));
  const int signalFd = TarnSignalEventsOpen();
  if (signalFd < 0) return Refuse(std::string("cannot watch signals: ") + strerror(errno));
  // Before the listening sockets exist, so the key process holds none.
  if (tls.settings.enabled) {
    if (!StartHostTls(&tls, &reason)) return Refuse(reason);
    context.tls = tls.host.get();
    context.tlsLibrary = tls.library;
  }
  const int listenFd = TarnNetListen(settings.listenAddress, settings.port, kBacklog, &reason);
  if (listenFd < 0) return Refuse(reason);
  int redirectFd = -1;
  if (tls.settings.redirectPort >= 0) {
    redirectFd = TarnNetListen(settings.listenAddress, tls.settings.redirectPort, kBacklog, &reason);
    if (redirectFd < 0) return Refuse("redirect_port: " + reason);
  }
  // Until then a connection is the kernel's alone; its request process
  // starts with the first bytes.
  const int holdSeconds = static_cast<int>((settings.headerTimeoutMs + 999) / 1000);
  if (!TarnNetHoldUntilData(listenFd, holdSeconds)) {
    TarnLog(LOG_NOTICE, "tarn-webapi: connections that send nothing will each take a request process: %m");
  }
  context.httpsPort = TarnNetLocalPort(listenFd);
  const std::string base = BaseUrl(context.tls ? "https" : "http", settings.listenAddress, context.httpsPort);

  if (context.mode == HostMode::kSingleUser) {
    // Only the address printed now logs in: one a host printed before it
    // was killed (and could not drop) must not outlive it.
    sessions.DropLoginTokens();
    const std::string token = sessions.IssueLoginToken();
    if (token.empty()) return Refuse("cannot make a login address");
    // The one place the login secret appears: the terminal of whoever
    // started the host, never a log line.
    printf("tarn-webapi: single-user mode for %s; open this address to log in:\n  %s/login?token=%s\n",
           context.singleUser.c_str(), base.c_str(), token.c_str());
  }
  if (context.tls != nullptr) {
    // What a user compares with what the browser shows for the certificate.
    printf("tarn-webapi: TLS certificate %s (%s), SHA-256 fingerprint:\n  %s\n", tls.settings.certificatePath.c_str(),
           tls.settings.selfSigned ? "made by the host" : "configured", tls.host->certificate.fingerprint.c_str());
  }
  if (redirectFd >= 0) {
    printf("tarn-webapi: plain HTTP on %s redirects to HTTPS\n",
           BaseUrl("http", settings.listenAddress, TarnNetLocalPort(redirectFd)).c_str());
  }
  printf("tarn-webapi: listening on %s (%zu methods)\n", base.c_str(), registry.Rows().size());
  fflush(stdout);
  TarnLog(LOG_INFO, "tarn-webapi: listening on %s in %s mode", base.c_str(),
          context.mode == HostMode::kSystem ? "system" : "single-user");

  PrepareHttpParsing();
  BindJsonFunctions();
  // Once here rather than in every request process's identity switch.
  if (TarnNarrowBoundingSet() != 0) {
    TarnLog(LOG_NOTICE, "tarn-webapi: cannot narrow the capability bounding set (%m); each request does");
  }
  SayHowToLogIn(context, base);
  TlsKeeperWatch tlsKeeper(tls.host.get());
  Supervisor supervisor(listenFd, context.tls ? ConnectionKind::kTls : ConnectionKind::kPlain, redirectFd, signalFd,
                        context, &tlsKeeper);
  if (!supervisor.Prepare()) return Refuse(std::string("cannot count requests per address: ") + strerror(errno));
  TarnServiceNotify("READY=1");
  supervisor.Run();
  sessions.DropLoginTokens();
  TarnLog(LOG_INFO, "tarn-webapi: stopped");
  return 0;
}
