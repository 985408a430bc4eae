// Host settings of tarn.conf, and who counts as an administrator.
#pragma once

#include <string>

#include "tarn/webapi.h"

enum class HostMode { kSystem, kSingleUser };

// "mode" in tarn.conf; a host that is not root is always single-user.
HostMode ConfiguredMode();

// "module_dir", else lib/tarn/modules beside the executable's bin/.
std::string ModuleDir();

// Uses config (when not empty) as tarn.conf and makes sure the file in use,
// when it exists, can be read, then pins the shares' roots (share.h); false
// with the reason. Every sub-command calls it before it reads a setting.
bool LoadHostConfig(const std::string& config, std::string* reason);

// Who a request runs as: the login user, the non-secret session handle, and
// whether the user is an administrator in that mode (TarnIsAdministrator;
// never anything the client says).
TARN::APIIdentity IdentityFor(HostMode mode, const std::string& user, const std::string& sessionHandle);
