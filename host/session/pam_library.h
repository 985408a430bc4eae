// libpam, loaded the first time a login needs it. Only request processes log
// anyone in; the host's parent forks once per connection, and every library
// it maps (libpam brings libaudit and libcap-ng) makes each fork slower.
#pragma once

#include <security/pam_appl.h>

#include <string>

struct TarnPamLibrary {
  decltype(&pam_start) start;
  decltype(&pam_start_confdir) startConfdir;
  decltype(&pam_set_item) setItem;
  decltype(&pam_authenticate) authenticate;
  decltype(&pam_acct_mgmt) acctMgmt;
  decltype(&pam_strerror) strerror;
  decltype(&pam_end) end;
};

// The loaded library, loaded now if it was not yet; null with the reason when
// it or one of its functions cannot be found. It stays loaded.
const TarnPamLibrary* TarnPamLibraryLoad(std::string* reason);
