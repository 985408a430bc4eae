#include "host_settings.h"

#include <unistd.h>

#include "modules.h"
#include "tarn/conf.h"
#include "tarn/share.h"
#include "tarn/users.h"

HostMode ConfiguredMode() {
  if (!TarnProcessIsRoot()) return HostMode::kSingleUser;
  const std::string mode = TarnConfGlobal().GetOr("global", "mode", "system");
  return mode == "single-user" ? HostMode::kSingleUser : HostMode::kSystem;
}

std::string ModuleDir() {
  return TarnConfGlobal().GetOr("global", "module_dir", TarnExecutableDir() + "/../lib/tarn/modules");
}

bool LoadHostConfig(const std::string& config, std::string* reason) {
  if (!config.empty()) TarnConfSetPath(config);
  TarnIni probe;
  if (access(TarnConfPath().c_str(), F_OK) == 0 && !probe.Load(TarnConfPath(), reason)) return false;
  if (!config.empty() && access(config.c_str(), F_OK) != 0) {
    *reason = config + ": no such file";
    return false;
  }
  // A step of its own: loading the file looks at nothing on disk, and the
  // processes this one forks must act on the roots resolved now.
  TarnSharePinRoots();
  return true;
}

TARN::APIIdentity IdentityFor(HostMode mode, const std::string& user, const std::string& sessionHandle) {
  TARN::APIIdentity identity;
  identity.loginUser = user;
  identity.admin = TarnIsAdministrator(user, mode == HostMode::kSingleUser);
  identity.sessionHandle = sessionHandle;
  return identity;
}
