/*
 * Looks users and groups up by name through tarn/users.h and hands each result out as a heap
 * record, which the caller gives back to the matching free function. A failed get sets the error
 * and returns -1, and a non-null record pointer is then left null.
 */
#include "tarn/accounts.h"

#include "tarn/error.h"
#include "tarn/users.h"

int TARNUserGet(const char* name, TarnUser** record) {
  if (record == nullptr) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  *record = nullptr;
  TarnAccount account;
  if (name == nullptr || !TarnAccountByName(name, &account)) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  *record = new TarnUser{account.name, account.uid, account.gid};
  return 0;
}

void TARNUserFree(TarnUser* record) { delete record; }

int TARNGroupGet(const char* name, TarnGroup** record) {
  if (record == nullptr) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  *record = nullptr;
  gid_t gid = 0;
  if (name == nullptr || !TarnGroupIdByName(name, &gid)) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  *record = new TarnGroup{name, gid};
  return 0;
}

void TARNGroupFree(TarnGroup* record) { delete record; }

// Failure is (uid_t)-1 with no error set, so callers must compare the result before using it as an
// id.
uid_t TarnCgiUIDGet(const char* /*sessionId*/, const char* user) {
  TarnAccount account;
  if (user == nullptr || !TarnAccountByName(user, &account)) return static_cast<uid_t>(-1);
  return account.uid;
}
