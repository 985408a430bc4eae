/*
 * Fills one map per kind of id as names are asked for.
 */
#include "ondel/name_cache.h"

#include "tarn/users.h"

namespace Ondel {

const std::string& NameCache::UserName(uid_t uid) {
  const auto found = users_.find(uid);
  if (found != users_.end()) return found->second;
  TarnAccount account;
  // A failed lookup is stored as "" too; the returned reference stays valid while the map grows.
  return users_[uid] = TarnAccountByUid(uid, &account) ? account.name : std::string();
}

const std::string& NameCache::GroupName(gid_t gid) {
  const auto found = groups_.find(gid);
  if (found != groups_.end()) return found->second;
  std::string name;
  return groups_[gid] = TarnGroupNameByGid(gid, &name) ? name : std::string();
}

}  // namespace Ondel
