// The host's own system account: an unprivileged account with no home, no
// shell and no groups but its own, for long-lived processes that read every
// client's bytes and must hold nothing else.
#pragma once

#include <string>

#include "tarn/users.h"

// Looks the account up and, when it is missing and this process is root,
// creates it as a system account with a group of its own (useradd
// --system), then looks it up again. An account that exists is taken as it
// is, except uid 0 or gid 0, which is refused. False with the reason.
bool TarnServiceAccountEnsure(const std::string& name, TarnAccount* out, std::string* reason);

// For a root process: becomes account for good, with its group alone (no
// supplementary groups), no capability in any set, the bounding and
// ambient sets emptied, no_new_privs set and not dumpable (it may hold
// secrets the account itself must not read from outside). Checks the
// result. A process that is not root is left as it is when it already runs
// as that uid (single-user mode), and refused otherwise. False with errno.
bool TarnServiceAccountBecome(const TarnAccount& account);
