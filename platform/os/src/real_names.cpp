// Account, group and display names for the ACL owner: bounded copies of what
// NSS knows. A name that does not fit is refused rather than cut, so a caller
// never shows a name that belongs to nobody.
#include <sys/types.h>

#include <cstring>
#include <string>

#include "tarn/acl.h"
#include "tarn/error.h"
#include "tarn/real_names.h"
#include "tarn/users.h"

namespace {

int Deliver(const std::string& found, char* name, size_t size, const char* file, int line) {
  if (name == nullptr || found.size() + 1 > size) {
    TarnErrorSetAt(TARN_ERR_INVALID, file, line);
    return -1;
  }
  memcpy(name, found.c_str(), found.size() + 1);
  return 0;
}
#define DELIVER(found, name, size) Deliver((found), (name), (size), __FILE__, __LINE__)

int NotFound(const char* file, int line) {
  TarnErrorSetAt(TARN_ERR_NOT_FOUND, file, line);
  return -1;
}
#define NOT_FOUND() NotFound(__FILE__, __LINE__)

}  // namespace

int TARNACLUserNameGetByUid(uid_t uid, char* name, size_t size) {
  TarnAccount account;
  if (!TarnAccountByUid(uid, &account)) return NOT_FOUND();
  return DELIVER(account.name, name, size);
}

int TARNACLGroupNameGetByGid(gid_t gid, char* name, size_t size) {
  std::string group;
  if (!TarnGroupNameByGid(gid, &group)) return NOT_FOUND();
  return DELIVER(group, name, size);
}

int QLIBUserRealNameGet(const char* account, char* name, size_t size) {
  TarnAccount found;
  if (account == nullptr || !TarnAccountByName(account, &found)) return NOT_FOUND();
  const std::string fullName = found.gecos.substr(0, found.gecos.find(','));
  return DELIVER(fullName.empty() ? found.name : fullName, name, size);
}

int QLIBGroupRealNameGet(const char* group, char* name, size_t size) {
  gid_t gid = 0;
  if (group == nullptr || !TarnGroupIdByName(group, &gid)) return NOT_FOUND();
  return DELIVER(std::string(group), name, size);
}
