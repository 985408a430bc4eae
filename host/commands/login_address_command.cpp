#include "login_address_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "command_options.h"
#include "host_settings.h"
#include "serve_settings.h"
#include "session_store.h"
#include "tarn/file_stat.h"
#include "tarn/users.h"
#include "tls_settings.h"

namespace {
const char kLoginAddressUsage[] =
    "usage: tarn-webapi login-address [--config FILE]\n"
    "  prints a new one-time login address for the single-user host that runs\n"
    "  with this configuration; run it as the user who started the host (or root)\n";

int Failure(const std::string& why) {
  fprintf(stderr, "tarn-webapi login-address: %s\n", why.c_str());
  return 1;
}
}  // namespace

int LoginAddressCommand(int argc, char** argv) {
  std::string config;
  const int status = ParseConfigOnlyArguments(argc, argv, "login-address", kLoginAddressUsage, &config);
  if (status >= 0) return status;
  std::string reason;
  ServeSettings serve;
  TlsSettings tls;
  if (!LoadHostConfig(config, &reason) || !LoadServeSettings(&serve, &reason) ||
      !LoadTlsSettings(serve, &tls, &reason)) {
    return Failure(reason);
  }
  // The host made its session folder (mode 0700) as its own user at start:
  // that folder says who the host runs as, and only that user (or root)
  // may put a login address in it.
  const std::string& sessionDir = serve.sessionDir;
  TARNSTAT folder;
  if (QLIBCFileLStat(sessionDir.c_str(), TARN_FSTAT_NAMES | TARN_FSTAT_NOFOLLOW, &folder) != 0 ||
      !S_ISDIR(folder.mode)) {
    return Failure("no host has run with this configuration (" + sessionDir + " is missing)");
  }
  const bool root = TarnProcessIsRoot();
  const std::string self = TarnKeepProcessUserName();
  const std::string hostUser = folder.ownerName[0] != '\0' ? folder.ownerName : std::to_string(folder.uid);
  if (!root && (self.empty() || self != hostUser)) {
    return Failure("only the host's user (" + hostUser + ") or root may make a login address");
  }
  // A host that is not root is single-user whatever tarn.conf says; one run
  // as root follows its "mode".
  if (folder.uid == 0 && ConfiguredMode() != HostMode::kSingleUser) {
    return Failure("the host is in system mode: log in with an account and its password");
  }
  const std::string token = SessionStore(serve).IssueLoginToken();
  if (token.empty()) return Failure("cannot write a login address in " + sessionDir + "/login");
  const std::string path = "/login?token=" + token;
  if (serve.port == 0) {
    // The host picked a free port when it started; only it knows which.
    printf("tarn-webapi: open this path on the host's address (port = 0 in the configuration) to log in:\n  %s\n",
           path.c_str());
  } else {
    const bool v6 = serve.listenAddress.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + serve.listenAddress + "]" : serve.listenAddress;
    printf("tarn-webapi: open this address to log in as %s (once; the host must be running):\n  %s://%s:%d%s\n",
           hostUser.c_str(), tls.enabled ? "https" : "http", host.c_str(), serve.port, path.c_str());
  }
  return 0;
}
