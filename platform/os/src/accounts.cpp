/*
 * Looks users and groups up by name and hands each hit to the caller as a heap record. The getters
 * clear *record before the lookup, so a failed lookup leaves null; a returned record is the
 * caller's until the matching free function deletes it.
 */
#include "tarn/accounts.h"

#include "tarn/error.h"
#include "tarn/users.h"

int TARNUserGet(const char* name, TARN_USER** record) {
  if (record == nullptr) {
    QLIBC_ERR_SET(TARN_ERR_INVALID);
    return -1;
  }
  *record = nullptr;
  TarnAccount account;
  if (name == nullptr || !TarnAccountByName(name, &account)) {
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  *record = new TARN_USER{account.name, account.uid, account.gid};
  return 0;
}

void TARNUserFree(TARN_USER* record) { delete record; }

int TARNGroupGet(const char* name, TARN_GROUP** record) {
  if (record == nullptr) {
    QLIBC_ERR_SET(TARN_ERR_INVALID);
    return -1;
  }
  *record = nullptr;
  gid_t gid = 0;
  if (name == nullptr || !TarnGroupIdByName(name, &gid)) {
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  *record = new TARN_GROUP{name, gid};
  return 0;
}

void TARNGroupFree(TARN_GROUP* record) { delete record; }

// Reports an unknown or null user as (uid_t)-1 and, unlike the getters, sets no last error itself.
uid_t TarnCgiUIDGet(const char* /*sessionId*/, const char* user) {
  TarnAccount account;
  if (user == nullptr || !TarnAccountByName(user, &account)) return static_cast<uid_t>(-1);
  return account.uid;
}
