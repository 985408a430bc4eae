/*
 * Starts TLS for the serving host, keeps its keeper process running and prints the certificate's
 * fingerprint. StartHostTls fills a HostTls step by step, ending with the TarnTlsHost that a
 * TlsKeeperWatch can then look after. The watch holds a process handle while a keeper runs and a
 * restart time while none does: Ended() moves it from the first state to the second, and
 * RestartIfDue() back again. The fingerprint command uses neither; it loads the configuration and
 * the library for itself.
 */
#include "tls_host.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "command_options.h"
#include "host_settings.h"
#include "net.h"
#include "serve_settings.h"
#include "store_files.h"
#include "supervise.h"
#include "tarn/log.h"

bool StartHostTls(HostTls* tls, std::string* reason) {
  const TlsSettings& settings = tls->settings;
  std::string why;
  // The folder comes first because the key socket, and the host's own certificate and key, have
  // their paths inside it.
  if (!TarnStoreMakeDir(settings.folder, &why)) {
    *reason = "TLS folder: " + why;
    return false;
  }
  tls->library = TarnTlsLoad(reason);
  if (tls->library == nullptr) return false;
  TarnTlsKeyPlan plan;
  plan.certificatePath = settings.certificatePath;
  plan.keyPath = settings.keyPath;
  plan.selfSigned = settings.selfSigned;
  plan.socketPath = settings.keySocketPath;
  plan.renewCheckMs = settings.renewCheckSeconds * 1000LL;
  tls->host.reset(tls->library->start(plan, &why));
  if (!tls->host) {
    *reason = (settings.selfSigned ? "the host's own TLS certificate: " : "tls_certificate: ") + why;
    return false;
  }
  return true;
}

namespace {
const long long kKeeperMaxBackoffMs = 60000;
}

TlsKeeperWatch::TlsKeeperWatch(TarnTlsHost* host) : host_(host) {
  if (host_ != nullptr) Watch(host_->keeper);
}

TlsKeeperWatch::~TlsKeeperWatch() { TarnNetClose(handle_); }

// Serves the first keeper and each restarted one. A pid that is not positive counts as a failed
// start and is scheduled again like a keeper that ended, so one failure does not stop the retries.
void TlsKeeperWatch::Watch(pid_t keeper) {
  startedMs_ = TarnNowMs();
  handle_ = keeper > 0 ? TarnProcOpenHandle(keeper) : -1;
  if (handle_ >= 0) {
    restartAtMs_ = -1;
    return;
  }
  // One that cannot be watched could not be told from the next: it goes.
  TarnLog(LOG_ERR, "tarn-webapi: cannot start the TLS keeper: %m");
  if (keeper > 0) kill(keeper, SIGKILL);
  restartAtMs_ = TarnNowMs() + backoffMs_;
  backoffMs_ = std::min(backoffMs_ * 2, kKeeperMaxBackoffMs);
}

int TlsKeeperWatch::MsUntilRestart() const {
  if (restartAtMs_ < 0) return -1;
  // An overdue restart gives 0, not a negative number that would read as "nothing due".
  return static_cast<int>(std::max(0LL, restartAtMs_ - TarnNowMs()));
}

void TlsKeeperWatch::Ended() {
  // Must come before the new restart time is set, since it clears that time along with the handle.
  Forget();
  // One that ran a while is started again after a second; each that ends
  // soon after its start waits twice as long as the one before, up to 60 s.
  if (TarnNowMs() - startedMs_ > kKeeperMaxBackoffMs) backoffMs_ = 1000;
  // The wait is used first and doubled afterwards: a keeper that ran five minutes is replaced
  // after 1 s, and if its successors end at once they wait 2 s, 4 s and so on.
  restartAtMs_ = TarnNowMs() + backoffMs_;
  TarnLog(LOG_ERR, "tarn-webapi: the TLS keeper ended; starting it again in %lld s", backoffMs_ / 1000);
  backoffMs_ = std::min(backoffMs_ * 2, kKeeperMaxBackoffMs);
}

void TlsKeeperWatch::Forget() {
  TarnNetClose(handle_);
  handle_ = -1;
  restartAtMs_ = -1;
}

void TlsKeeperWatch::RestartIfDue() {
  // Calling this early or repeatedly does nothing, because Watch clears the time or sets a later
  // one.
  if (host_ == nullptr || restartAtMs_ < 0 || TarnNowMs() < restartAtMs_) return;
  Watch(host_->RestartKeeper());
}

namespace {
const char kFingerprintUsage[] = "usage: tarn-webapi tls-fingerprint [--config FILE]\n";
}

int TlsFingerprintCommand(int argc, char** argv) {
  std::string config;
  const int status = ParseConfigOnlyArguments(argc, argv, "tls-fingerprint", kFingerprintUsage, &config);
  // A status of 0 or more is the exit status of a command that is already finished; a negative one
  // means carry on.
  if (status >= 0) return status;
  std::string reason;
  ServeSettings serve;
  TlsSettings settings;
  if (!LoadHostConfig(config, &reason) || !LoadServeSettings(&serve, &reason) ||
      !LoadTlsSettings(serve, &settings, &reason)) {
    fprintf(stderr, "tarn-webapi tls-fingerprint: %s\n", reason.c_str());
    return 1;
  }
  const TarnTlsLibrary* library = TarnTlsLoad(&reason);
  if (library == nullptr) {
    fprintf(stderr, "tarn-webapi tls-fingerprint: %s\n", reason.c_str());
    return 1;
  }
  TarnTlsCertificateInfo info;
  // An expired certificate still has a fingerprint worth showing.
  const bool valid =
      library->readCertificate(settings.certificatePath, static_cast<long long>(time(nullptr)), &info, &reason);
  // Whether the certificate could be read is judged by the fingerprint, not by valid.
  if (info.fingerprint.empty()) {
    fprintf(stderr, "tarn-webapi tls-fingerprint: %s%s\n", reason.c_str(),
            settings.selfSigned ? " (the host makes its certificate on its first start with TLS)" : "");
    return 1;
  }
  // Only the fingerprint goes to standard output; warnings go to standard error, and an invalid
  // certificate still makes the exit status 1.
  printf("SHA-256 %s  %s\n", info.fingerprint.c_str(), settings.certificatePath.c_str());
  if (!valid) fprintf(stderr, "tarn-webapi tls-fingerprint: %s\n", reason.c_str());
  if (!settings.enabled) fprintf(stderr, "tarn-webapi tls-fingerprint: note: TLS is off in this configuration\n");
  return valid ? 0 : 1;
}
