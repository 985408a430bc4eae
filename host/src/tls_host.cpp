/*
 * Two entry points use the same TLS library. One turns settings that its caller has already filled
 * in into a running TLS host; the other loads the configuration itself and prints the fingerprint
 * of the certificate file. The second never calls start, so it can only report a certificate that
 * is already on disk.
 */
#include "tls_host.h"

#include <cstdio>
#include <ctime>

#include "command_options.h"
#include "host_settings.h"
#include "serve_settings.h"
#include "tarn/store_files.h"

bool StartHostTls(HostTls* tls, std::string* reason) {
  const TlsSettings& settings = tls->settings;
  std::string why;
  // Needed with a configured certificate too, since the key socket is placed in this folder either
  // way.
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
  // The error lands in why, not in reason, so that the message can first say which certificate it
  // concerns.
  tls->host.reset(tls->library->start(plan, &why));
  if (!tls->host) {
    *reason = (settings.selfSigned ? "the host's own TLS certificate: " : "tls_certificate: ") + why;
    return false;
  }
  return true;
}

namespace {
const char kFingerprintUsage[] = "usage: tarn-webapi tls-fingerprint [--config FILE]\n";
}

int TlsFingerprintCommand(int argc, char** argv) {
  std::string config;
  const int status = ParseConfigOnlyArguments(argc, argv, "tls-fingerprint", kFingerprintUsage, &config);
  // A negative status means carry on; zero or more is already the exit status.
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
  // The fingerprint, not the returned bool, decides whether there is anything to print. A
  // certificate that was read but is not valid still gets its line on stdout, then the reason on
  // stderr and exit status 1.
  if (info.fingerprint.empty()) {
    fprintf(stderr, "tarn-webapi tls-fingerprint: %s%s\n", reason.c_str(),
            settings.selfSigned ? " (the host makes its certificate on its first start with TLS)" : "");
    return 1;
  }
  printf("SHA-256 %s  %s\n", info.fingerprint.c_str(), settings.certificatePath.c_str());
  if (!valid) fprintf(stderr, "tarn-webapi tls-fingerprint: %s\n", reason.c_str());
  if (!settings.enabled) fprintf(stderr, "tarn-webapi tls-fingerprint: note: TLS is off in this configuration\n");
  return valid ? 0 : 1;
}
