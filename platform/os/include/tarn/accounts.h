// User and group records for the change engine. Names may be local
// ("alice") or domain names ("DOM\alice", "alice@dom"); both resolve
// through NSS.
#pragma once

#include <sys/types.h>

#include <string>

#include "tarn/os_contract.h"

struct TarnUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct TarnGroup {
  std::string name;
  gid_t gid = 0;
};
