// Host settings of tarn.conf, and who counts as an administrator.
#pragma once

#include <string>

enum class HostMode { kSystem, kSingleUser };

// "mode" in tarn.conf; a host that is not root is always single-user.
HostMode ConfiguredMode();

// Single-user mode: the user who started the host. System mode: members of
// the configured administrators group. Never anything the client says.
bool IsAdministrator(HostMode mode, const std::string& user);

// "module_dir", else lib/tarn/modules beside the executable's bin/.
std::string ModuleDir();
