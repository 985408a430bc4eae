// The first stage of applying a "set" request: what it asks for, read from
// its parameters once, the accounts it names looked up, and the switch to
// the login user's identity before any path is touched, as three steps.
#pragma once

#include <string>

#include "ondel/change_engine.h"
#include "ondel/property_value.h"
#include "tarn/accounts.h"
#include "tarn/webapi.h"

namespace Ondel {

// The user and group records the stage loads; released when the request's
// application ends, also when none was loaded.
struct ChangeOwnerRecords {
  TarnUser* user = nullptr;
  TarnGroup* group = nullptr;
  ChangeOwnerRecords() = default;
  ChangeOwnerRecords(const ChangeOwnerRecords&) = delete;
  ChangeOwnerRecords& operator=(const ChangeOwnerRecords&) = delete;
  ~ChangeOwnerRecords() {
    TARNUserFree(user);
    TARNGroupFree(group);
  }
};

// What the request asks for, from its parameters alone: nothing is looked
// up, logged or switched. The owner's and the group's names wait for
// LookUpOwners, which sets ownerSet and groupSet. usable is false for a
// nine-part mode that is not nine values of 1, 0 or -1.
struct ChangeParameters {
  ChangeAsked asked;
  std::string owner;  // empty: no owner asked for
  std::string group;
  bool usable = true;
};
// itemCount is the number of entries of "files".
ChangeParameters ReadChangeParameters(const TARN::APIRequest& request, unsigned int itemCount);

// The owner and then the group named, looked up into asked (the owner's
// uid, the group's gid). False, with log line 263 or 276 and, for a
// domain name, error 448 or 449 through hooks, when one is not found.
bool LookUpOwners(const ChangeParameters& parameters, ChangeAsked& asked, ChangeOwnerRecords& owners,
                  ChangeHooks& hooks);

// The process's switch to the login user, for good, before any path is
// touched; the uid it then acts as into actingUid. False, with log line
// 319 and error 407, when the switch is refused.
bool SwitchToLoginUser(const char* sessionId, const char* loginUser, uint32_t& actingUid, ChangeHooks& hooks);

// The first stage of applying a request, under the name the module has
// always given it: the parameters read, the accounts looked up, then the
// identity switch, in that order; the record's asked part and acting uid
// filled, its entry state untouched. False when a step fails; the
// handler's error number (through hooks) is then 448, 449, 407 or unset.
bool FillChangeRecord(const TARN::APIRequest& request, unsigned int itemCount, const char* sessionId,
                      const char* loginUser, PropertyValue& record, ChangeOwnerRecords& owners, ChangeHooks& hooks);

}  // namespace Ondel
