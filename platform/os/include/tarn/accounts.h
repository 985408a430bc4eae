// User and group records for the change engine. Names may be local
// ("alice") or domain names ("DOM\alice", "alice@dom"); both resolve
// through NSS.
#pragma once

#include <sys/types.h>

#include <string>

struct TARN_USER {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct TARN_GROUP {
  std::string name;
  gid_t gid = 0;
};

// Negative, with 0x0600 in QLIBCErrGet(), when no account of that name can be
// loaded; *record stays null then. The free calls accept null.
int TARNUserGet(const char* name, TARN_USER** record);
void TARNUserFree(TARN_USER* record);
int TARNGroupGet(const char* name, TARN_GROUP** record);
void TARNGroupFree(TARN_GROUP* record);

// The user id of the session's login user; (uid_t)-1 when there is none.
uid_t TarnCgiUIDGet(const char* sessionId, const char* user);
