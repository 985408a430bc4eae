// Users and groups through NSS.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TarnAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string gecos;
};

// False when NSS knows no such account (or the lookup failed).
bool TarnAccountByName(const std::string& name, TarnAccount* out);
bool TarnAccountByUid(uid_t uid, TarnAccount* out);
// The account's primary group and every group that lists it as a member.
bool TarnAccountGroups(const TarnAccount& account, std::vector<gid_t>* out);
bool TarnGroupIdByName(const std::string& name, gid_t* out);
bool TarnGroupNameByGid(gid_t gid, std::string* out);

// Member of the administrators group that tarn.conf names.
bool TarnUserIsAdministrator(const std::string& name);
// Who is an administrator, decided here only: in single-user mode the user
// who started the process, in system mode the members of that group.
bool TarnIsAdministrator(const std::string& name, bool singleUserMode);

// The account of the process's real user id; empty when it has none.
std::string TarnProcessUserName();
bool TarnProcessIsRoot();
