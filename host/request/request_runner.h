// One request, the same for `tarn-webapi call` and for the HTTP worker: the
// row's check function first, its entry function only when the check passed.
#pragma once

#include <json/json.h>

#include <set>
#include <string>

#include "envelope.h"
#include "module_registry.h"
#include "tarn/webapi.h"

struct RequestSpec {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
  std::set<std::string> textFields;  // names that arrived as form fields
  TARN::APIIdentity identity;
};

// Runs in the calling process, which the handler may switch to the login
// user for good: callers run it in a process of its own.
Reply RunRequest(const ModuleRegistry& registry, const RequestSpec& spec);
