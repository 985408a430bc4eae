// ACL entries as the module's replies write them.
#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include "ondel/acl_model.h"

namespace Ondel {

// "user_obj", "user", "group_obj", "group", "mask", "other".
const char* AclTagName(uint16_t tag);

// One array member per entry: {"tag", "id", "name", "perm", "effective",
// "masked"}; the owner's and owning group's id and name from status.
Json::Value AclItemsJson(const AclItems& items, const struct stat& status);

// The account name of a uid, or of a gid; null when none has it.
Json::Value UserNameJson(uid_t uid);
Json::Value GroupNameJson(gid_t gid);

}  // namespace Ondel
