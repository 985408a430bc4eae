/*
 * Turns the command line into one request, runs it against the loaded modules in this process and
 * prints the reply. Arguments are checked first, then the configuration is loaded, because the
 * host mode and the module folder are taken from it. Usage and loading problems go to stderr with
 * status 2; a refused identity is an ordinary error reply with status 1.
 */
#include "call_command.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_options.h"
#include "host_errors.h"
#include "host_settings.h"
#include "module_registry.h"
#include "request_runner.h"
#include "tarn/users.h"

namespace {

const char kUsage[] =
    "usage: tarn-webapi call [--config FILE] --user NAME [--json '{...}'] API VERSION METHOD [NAME=VALUE ...]\n";

int UsageError(const std::string& why) { return CommandUsageError("call", kUsage, why); }

// Accepts a whole decimal number from 1 to INT_MAX. "2x", an empty text and "0" are refused, and
// *out is then left unset.
bool ParseVersion(const char* text, int* out) {
  // strtol reports overflow only through errno, so an old value has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

int PrintReply(const Reply& reply) {
  printf("%s\n", EncodeEnvelope(reply).c_str());
  fflush(stdout);
  return reply.ok() ? 0 : 1;
}

}  // namespace

int CallCommand(int argc, char** argv) {
  std::string config;
  std::string user;
  std::string json;
  bool haveJson = false;
  int i = 0;
  const int status = ParseCommandOptions(argc, argv, "call", kUsage,
                                         {{"--config", &config}, {"--user", &user}, {"--json", &json, &haveJson}}, &i);
  // 0 after --help is a final status too; only -1 means go on.
  if (status >= 0) return status;
  if (user.empty()) return UsageError("--user is required");
  if (argc - i < 3) return UsageError("API, VERSION and METHOD are required");

  RequestSpec spec;
  spec.api = argv[i];
  if (!ParseVersion(argv[i + 1], &spec.version)) return UsageError(std::string("bad version ") + argv[i + 1]);
  spec.method = argv[i + 2];
  if (haveJson) {
    spec.params = TARN::WebAPIUtil::ParseJson(json);
    if (!spec.params.isObject()) return UsageError("--json needs a JSON object");
  }
  for (i += 3; i < argc; ++i) {
    const char* equals = strchr(argv[i], '=');
    // Splits at the first equals sign: "filter=a=b" gives the name "filter" and the value "a=b".
    // "=b" has no name and is refused.
    if (equals == nullptr || equals == argv[i]) return UsageError(std::string("expected NAME=VALUE, got ") + argv[i]);
    const std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
    // Set after --json was read, so an argument replaces a JSON member of the same name. The value
    // is stored as a string, and textFields records that it came as text.
    spec.params[name] = std::string(equals + 1);
    spec.textFields.insert(name);
  }

  std::string reason;
  if (!LoadHostConfig(config, &reason)) return UsageError(reason);

  // Only root may act for someone else; the administrator flag comes from
  // the configuration alone.
  const HostMode mode = ConfiguredMode();
  if (!TarnProcessIsRoot() && user != TarnProcessUserName()) {
    return PrintReply(HostErrorReply(kHostNotPermitted, "only root may call as another user"));
  }
  // The process id goes into the session name, so calls running at the same time get different
  // ones.
  spec.identity = IdentityFor(mode, user, "call-" + std::to_string(getpid()));

  ModuleRegistry registry;
  if (!registry.LoadFolder(ModuleDir(), &reason)) {
    fprintf(stderr, "tarn-webapi call: %s\n", reason.c_str());
    return 2;
  }
  // A refused module is only a warning, and the request still runs. It goes to stderr to keep
  // stdout to the one JSON line.
  for (const std::string& refusal : registry.Refusals())
    fprintf(stderr, "tarn-webapi: module refused: %s\n", refusal.c_str());
  return PrintReply(RunRequest(registry, spec));
}
