// What "set" and "effective" read from a request beyond the entry: the
// change asked for, and the account asked about, with names looked up.
#pragma once

#include <string>

#include "ondel/acl_effective.h"
#include "ondel/acl_model.h"
#include "tarn/webapi.h"

namespace Ondel {

// The change of "set" from its parameters (the checks have parsed them
// once already), each named user and group looked up; a name of digits
// that no account has is taken as the id. 0, or 416 when a name is unknown.
int ReadAclChange(const TARN::APIRequest& request, AclChange* change);

// The account of "effective"'s "user" or "group", with a user's groups.
// 0, or 416 when no such account is known.
int ReadAclSubject(const TARN::APIRequest& request, AclSubject* subject, std::string* name);

}  // namespace Ondel
