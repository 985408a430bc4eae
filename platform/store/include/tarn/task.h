// The background task store (its task and manager, VRK::Task and
// VRK::TaskMgr, are in tarn/store_contract.h): records owned by one user, named by a random
// id, holding named JSON properties and a finished state, shared by every
// process of that user.
//
// Each user's tasks live in one SQLite database in WAL mode inside a folder
// of their own under the state folder (<state_dir>/tasks/<uid>/, owned by
// that user, mode 0700). A process reaches only the tasks of its own
// effective user: the request path creates the folder as root, the handler
// uses it after the identity switch. Every write is one SQLite transaction,
// so a reader sees a property's old or new value, never a torn one.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>

#include "tarn/store_contract.h"

// Wait limits are in seconds. Both return early, with 0, when the record
// is removed while they wait.
// Nonzero once the record holds a value under key.
int TarnTaskWaitForData(VRK::Task* task, const char* key, int limitSeconds);
// Nonzero once the value under key is an object with member.
int TarnTaskWaitForDataKey(VRK::Task* task, const char* key, const char* member, int limitSeconds);

// Makes sure user's task folder exists, owned by user and mode 0700, and
// refuses one that is a link, not a folder, owned by someone else or open to
// others (one log line says why). The folder records the name of the account
// it is for (<uid>.account beside it); a folder whose recorded account no
// longer holds the uid is set aside (renamed to <uid>.set-aside-<UTC time>,
// root's when run as root, one log line) and a new one made. A folder
// without a record is recorded for user. Run by the request path before the
// identity switch: as root it may create the folder for anyone, otherwise
// only for the process's own user. 0 on success, -1 on failure with the
// reason in QLIBCErrGet(); an unknown user fails without a log line.
int TarnTaskStorePrepare(const char* user);

// The folder that holds user's tasks (it may not exist yet).
std::string TarnTaskStoreFolder(uid_t uid);
