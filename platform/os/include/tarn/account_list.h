// Every account and group the name service can enumerate, for pickers. NSS
// sources that do not enumerate (a directory service set up without it) list
// nothing here although single lookups find their accounts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct TarnListedUser {
  std::string name;
  std::string fullName;  // the GECOS full name (up to the first comma), else ""
  uid_t uid = 0;
  gid_t gid = 0;
};

struct TarnListedGroup {
  std::string name;
  gid_t gid = 0;
};

// Calls visit once per enumerated record, in the name service's order, until
// it returns false. A name listed by two sources is visited each time.
void TarnForEachUser(const std::function<bool(const TarnListedUser&)>& visit);
void TarnForEachGroup(const std::function<bool(const TarnListedGroup&)>& visit);
