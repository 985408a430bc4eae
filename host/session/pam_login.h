// Password login through PAM.
#pragma once

#include <string>

enum class TarnPamResult { kAccepted, kRefused, kUnavailable };

// pam_authenticate, then pam_acct_mgmt, for account with password, under the
// given service. configDir, when not empty, is where PAM reads the service
// file instead of /etc/pam.d. PAM's own failure delay is switched off: the
// caller applies its own. kUnavailable (with the reason) when PAM itself could
// not run, or libpam, which the first call loads, cannot be loaded; reason
// never holds the password.
TarnPamResult TarnPamLogin(const std::string& service, const std::string& configDir, const std::string& account,
                           const std::string& password, std::string* reason);
