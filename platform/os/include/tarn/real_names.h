// Display names of accounts and groups.
#pragma once

#include <stddef.h>

// C linkage: a test double of one of these (tests/property/platform_doubles.h)
// whose signature drifts fails to compile instead of becoming an overload.
extern "C" {

// A user's real name: the full-name part of the GECOS field (up to the first
// comma), else the account name. A group's real name is its name: NSS keeps
// no other. Both write a terminated name within size bytes and are negative
// when NSS knows no such account or group, or the name does not fit.
int QLIBUserRealNameGet(const char* account, char* name, size_t size);
int QLIBGroupRealNameGet(const char* group, char* name, size_t size);

}  // extern "C"
