// The one export of libtarntls.so: the table that `serve` finds with dlsym.
#include <sys/stat.h>

#include <ctime>

#include "net.h"
#include "tarn/log.h"
#include "tls.h"
#include "tls_certificate.h"
#include "tls_key_process.h"
#include "tls_server.h"

namespace {

class GnutlsHost : public TarnTlsHost {
 public:
  TarnTlsConnection* NewConnection(int fd) const override { return new TarnTlsServerConnection(server_, fd); }

  bool ReloadIfChanged() const override {
    const long long nowMs = TarnNowMs();
    if (!selfSigned_ || nowMs < nextLookMs_) return false;
    nextLookMs_ = nowMs + kLookIntervalMs;
    struct stat now {};
    if (stat(certificatePath_.c_str(), &now) != 0 || SameFile(now, loaded_)) return false;
    // Taken before the file is read: a change while it is read is seen at
    // the next look. One that cannot be loaded is tried again only when it
    // changes once more; the chain loaded before serves meanwhile.
    loaded_ = now;
    std::string reason;
    if (!server_.LoadChain(certificatePath_, &reason)) {
      TarnLog(LOG_ERR, "tarn-webapi: the TLS certificate changed but cannot be loaded, serving the one before: %s",
              reason.c_str());
      return false;
    }
    return true;
  }

  pid_t RestartKeeper() override {
    keeper = TarnTlsRestartKeeper(plan_, &tickets_);
    return keeper;
  }

  bool Start(const TarnTlsKeyPlan& plan, std::string* reason) {
    plan_ = plan;
    if (!tickets_.Create()) {
      *reason = "cannot make a session-ticket key";
      return false;
    }
    keeper = TarnTlsStartKeyProcess(plan_, &tickets_, reason);
    if (keeper < 0) return false;
    selfSigned_ = plan.selfSigned;
    certificatePath_ = plan.certificatePath;
    if (stat(certificatePath_.c_str(), &loaded_) != 0) loaded_ = {};
    return TarnTlsReadCertificate(plan.certificatePath, static_cast<long long>(time(nullptr)), &certificate, reason) &&
           server_.Load(plan.certificatePath, plan.socketPath, &tickets_, reason);
  }

 private:
  static const long long kLookIntervalMs = 1000;
  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }

  // What a keeper started again works from (the first one's copy, in the
  // supervisor's memory).
  TarnTlsKeyPlan plan_;
  TarnTlsTicketKeys tickets_;
  bool selfSigned_ = false;
  std::string certificatePath_;
  // The acceptor's own copy, changed by ReloadIfChanged.
  mutable TarnTlsServer server_;
  mutable struct stat loaded_ {};
  mutable long long nextLookMs_ = 0;
};

TarnTlsHost* Start(const TarnTlsKeyPlan& plan, std::string* reason) {
  auto* host = new GnutlsHost;
  if (host->Start(plan, reason)) return host;
  delete host;
  return nullptr;
}

const TarnTlsLibrary kTable = {TarnTlsReadCertificate, Start, TarnTlsPeekFirstBytes};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TarnTlsLibrary* TarnTlsLibraryTable() { return &kTable; }
