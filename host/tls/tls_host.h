// HTTPS at the start of `tarn-webapi serve`: the folder of the host's own
// certificate, the TLS library, the key process and the credentials every
// request process inherits; and `tarn-webapi tls-fingerprint`.
#pragma once

#include <memory>
#include <string>

#include "tls.h"
#include "tls_settings.h"

struct HostTls {
  TlsSettings settings;
  const TarnTlsLibrary* library = nullptr;
  std::unique_ptr<TarnTlsHost> host;
};

// Makes the folder, loads the library and starts TLS (see TarnTlsLibrary's
// start). Before the listening sockets exist, so the key process holds none.
// False with the reason.
bool StartHostTls(HostTls* tls, std::string* reason);

// The supervisor's watch on the TLS keeper: when it ends (and its key process
// with it) a new one is started, after 1 second, doubling to at most 60 while
// each ends soon after its start; every end is logged. Idle without TLS.
class TlsKeeperWatch {
 public:
  explicit TlsKeeperWatch(TarnTlsHost* host);
  ~TlsKeeperWatch();
  TlsKeeperWatch(const TlsKeeperWatch&) = delete;
  TlsKeeperWatch& operator=(const TlsKeeperWatch&) = delete;
  // Readable once the keeper has ended; -1 while none runs.
  int fd() const { return handle_; }
  // Milliseconds until a new keeper is due; -1 while one runs or without TLS.
  int MsUntilRestart() const;
  // It has ended: a new one is due after the backoff.
  void Ended();
  // It has ended while the host stops: nothing is due.
  void Forget();
  void RestartIfDue();

 private:
  void Watch(pid_t keeper);
  TarnTlsHost* host_;
  int handle_ = -1;
  long long startedMs_ = 0;
  long long restartAtMs_ = -1;
  long long backoffMs_ = 1000;
};

// tarn-webapi tls-fingerprint [--config FILE]
int TlsFingerprintCommand(int argc, char** argv);
