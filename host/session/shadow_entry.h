// An account's shadow password entry, read for the host's sessions: a session
// is bound to the entry its login saw, so that an account deleted and made
// again under the same name and uid does not inherit it.
#pragma once

#include <string>

// True with the password field of name's shadow entry (a hash, or a locked
// or empty marker); false when there is none or it cannot be read (a process
// that is not root, an account source without shadow entries).
bool TarnShadowPasswordField(const std::string& name, std::string* field);
