// The first stage of applying a "set" request: the request-wide fields of
// the change record, read from the request parameters, and the switch to the
// login user's identity before any path is touched.
#pragma once

#include "ondel/change_engine.h"
#include "ondel/property_value.h"
#include "tarn/accounts.h"
#include "tarn/webapi.h"

namespace Ondel {

// The user and group records the stage loads; released when the request's
// application ends, also when none was loaded.
struct ChangeOwnerRecords {
  TARN_USER* user = nullptr;
  TARN_GROUP* group = nullptr;
  ChangeOwnerRecords() = default;
  ChangeOwnerRecords(const ChangeOwnerRecords&) = delete;
  ChangeOwnerRecords& operator=(const ChangeOwnerRecords&) = delete;
  ~ChangeOwnerRecords() {
    TARNUserFree(user);
    TARNGroupFree(group);
  }
};

// False when the stage fails; the handler's error number (through hooks) is
// then 448, 449, 407 or unset. itemCount is the number of entries of "files".
bool FillChangeRecord(const TARN::APIRequest& request, unsigned int itemCount, const char* sessionId,
                      const char* loginUser, PropertyValue& record, ChangeOwnerRecords& owners, ChangeHooks& hooks);

}  // namespace Ondel
