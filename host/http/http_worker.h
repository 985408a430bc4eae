// The per-request process of `tarn-webapi serve`: reads one HTTP request,
// authenticates it, runs it through RunRequest (the same path as
// `tarn-webapi call`), writes the reply and closes the connection or, when
// both sides keep it, gives it back to its acceptor for the next request.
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

// What the acceptor tells the process of a connection's next request.
struct ConnectionTurn {
  std::string carry;     // bytes of the connection read already: the request's start
  bool mayKeep = false;  // the connection may stay open after this request
};

// How the request ended: the connection kept for the next request (with what
// arrived beyond this one), or closed.
struct TurnEnd {
  bool keep = false;
  std::string carry;
};

// Serves one request of connection fd. Closed, or, when kept, left to the
// acceptor, which holds its own copy of the descriptor: this process has
// served its one request either way. Runs in a process of its own, which the
// handler may switch to the login user for good.
TurnEnd ServeConnection(int fd, const ServeContext& context, ConnectionKind kind = ConnectionKind::kPlain,
                        ConnectionTurn turn = ConnectionTurn());
