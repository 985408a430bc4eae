// The per-request process of `tarn-webapi serve`: reads one HTTP request,
// authenticates it, runs it through RunRequest (the same path as
// `tarn-webapi call`), writes the reply and closes the connection.
#pragma once

#include <string>

#include "host_settings.h"
#include "login_backoff.h"
#include "module_registry.h"
#include "serve_settings.h"
#include "session_store.h"
#include "tls.h"

struct ServeContext {
  const ModuleRegistry* registry = nullptr;
  const ServeSettings* settings = nullptr;
  const SessionStore* sessions = nullptr;
  const LoginBackOff* loginBackOff = nullptr;  // system mode: the back-off of password logins
  HostMode mode = HostMode::kSingleUser;
  std::string singleUser;            // single-user mode: the account every session is for
  bool overTls = false;              // this connection is inside TLS: Secure cookies, HSTS, https origins
  const TarnTlsHost* tls = nullptr;  // set when the host speaks HTTPS
  const TarnTlsLibrary* tlsLibrary = nullptr;
  int httpsPort = 0;  // where redirects send plain HTTP
};

// Which listening socket a connection came from.
enum class ConnectionKind {
  kPlain,     // plain HTTP on loopback without TLS
  kTls,       // the HTTPS port (a plain HTTP request there is redirected)
  kRedirect,  // the plain-HTTP port that only redirects to HTTPS
};

// Serves the one request of connection fd, then closes it. Runs in a process
// of its own, which the handler may switch to the login user for good.
void ServeConnection(int fd, const ServeContext& context, ConnectionKind kind = ConnectionKind::kPlain);
