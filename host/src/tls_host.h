// HTTPS at the start of `tarn-webapi serve`: the folder of the host's own
// certificate, the TLS library, the key process and the credentials every
// request process inherits; and `tarn-webapi tls-fingerprint`.
#pragma once

#include <memory>
#include <string>

#include "tarn/tls.h"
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

// tarn-webapi tls-fingerprint [--config FILE]
int TlsFingerprintCommand(int argc, char** argv);
