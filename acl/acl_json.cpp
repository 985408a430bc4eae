/*
 * Puts ACL entries into the JSON form that the get and set replies share. Tags and ids become
 * names, and each entry shows both the rights it states and those the mask leaves it.
 */
#include "ondel/acl_json.h"

#include <string>

#include "tarn/users.h"

namespace Ondel {

const char* AclTagName(uint16_t tag) {
  switch (tag) {
    case TARN_ACL_USER_OBJ:
      return "user_obj";
    case TARN_ACL_USER:
      return "user";
    case TARN_ACL_GROUP_OBJ:
      return "group_obj";
    case TARN_ACL_GROUP:
      return "group";
    case TARN_ACL_MASK:
      return "mask";
    default:
      return "other";
  }
}

// An id that resolves to no account gives JSON null; the callers send the number beside it, so the
// entry can still be identified.
Json::Value UserNameJson(uid_t uid) {
  TarnAccount account;
  return TarnAccountByUid(uid, &account) ? Json::Value(account.name) : Json::Value();
}

Json::Value GroupNameJson(gid_t gid) {
  std::string name;
  return TarnGroupNameByGid(gid, &name) ? Json::Value(name) : Json::Value();
}

Json::Value AclItemsJson(const AclItems& items, const struct stat& status) {
  const uint16_t mask = AclMaskOf(items);
  Json::Value list(Json::arrayValue);
  for (const TarnAclItem& item : items) {
    Json::Value entry;
    entry["tag"] = AclTagName(item.tag);
    if (item.tag == TARN_ACL_USER_OBJ || item.tag == TARN_ACL_USER) {
      // The owner's own entry carries no usable id, so it is taken from the status; the owning
      // group below is treated alike.
      const uid_t uid = item.tag == TARN_ACL_USER ? item.id : status.st_uid;
      entry["id"] = static_cast<Json::UInt>(uid);
      entry["name"] = UserNameJson(uid);
    } else if (item.tag == TARN_ACL_GROUP_OBJ || item.tag == TARN_ACL_GROUP) {
      const gid_t gid = item.tag == TARN_ACL_GROUP ? item.id : status.st_gid;
      entry["id"] = static_cast<Json::UInt>(gid);
      entry["name"] = GroupNameJson(gid);
    }
    // A named user with rwx under a mask of r-x is sent as perm "rwx", effective "r-x" and masked
    // true.
    const uint16_t effective = AclMaskApplies(item.tag) ? item.perm & mask : item.perm;
    entry["perm"] = PermText(item.perm);
    entry["effective"] = PermText(effective);
    entry["masked"] = effective != item.perm;
    list.append(entry);
  }
  return list;
}

}  // namespace Ondel
