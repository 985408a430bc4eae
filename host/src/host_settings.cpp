#include "host_settings.h"

#include "tarn/conf.h"
#include "tarn/modules.h"
#include "tarn/users.h"

HostMode ConfiguredMode() {
  if (!TarnProcessIsRoot()) return HostMode::kSingleUser;
  const std::string mode = TarnConfGlobal().GetOr("global", "mode", "system");
  // Any value but "single-user", a misspelt one included, means system mode.
  return mode == "single-user" ? HostMode::kSingleUser : HostMode::kSystem;
}

bool IsAdministrator(HostMode mode, const std::string& user) {
  if (mode == HostMode::kSingleUser) return user == TarnProcessUserName();
  return TarnUserIsAdministrator(user);
}

std::string ModuleDir() {
  return TarnConfGlobal().GetOr("global", "module_dir", TarnExecutableDir() + "/../lib/tarn/modules");
}
