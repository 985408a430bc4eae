// The per-request process of `tarn-webapi serve`: reads one HTTP request,
// authenticates it, runs it through RunRequest (the same path as
// `tarn-webapi call`), writes the reply and closes the connection.
#pragma once

#include <string>

#include "host_settings.h"
#include "module_registry.h"
#include "serve_settings.h"
#include "session_store.h"

struct ServeContext {
  const ModuleRegistry* registry = nullptr;
  const ServeSettings* settings = nullptr;
  const SessionStore* sessions = nullptr;
  HostMode mode = HostMode::kSingleUser;
  std::string singleUser;  // single-user mode: the account every session is for
  bool overTls = false;    // this host serves plain HTTP; kept for the cookie's Secure flag
};

// Serves the one request of connection fd, then closes it. Runs in a process
// of its own, which the handler may switch to the login user for good.
void ServeConnection(int fd, const ServeContext& context);
