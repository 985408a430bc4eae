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

// For a process that serves one request: from now on each account, group
// list and group id is looked up once and the answer reused for the rest of
// the process's life (and by the children it forks). One request asks for
// the same few names many times; answers as of the request's start are what
// it should act on anyway. Long-lived processes never call it.
void TarnUsersRememberLookups();

// The account of the process's real user id; empty when it has none.
std::string TarnProcessUserName();
// For the long-lived process that forks request processes: looks the
// process's own user up now and keeps the name, for this process and every
// process it forks, while their real user id is still that one. Who started
// the host cannot change while it runs (its single-user identity is fixed at
// start too), so no request reads the account database again for it.
// Returns the name, empty when the user has none.
std::string TarnKeepProcessUserName();
bool TarnProcessIsRoot();
