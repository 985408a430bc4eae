#include "tarn/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tarn/conf.h"

namespace {

// NSS lookups fill a caller's buffer; ERANGE asks for a bigger one.
template <typename Record, typename Lookup>
bool LookupWithGrowingBuffer(Record* record, Lookup lookup) {
  std::vector<char> buffer(1024);
  while (true) {
    Record* result = nullptr;
    const int rc = lookup(record, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && result != nullptr;
  }
}

bool FromPasswd(const passwd& pw, TarnAccount* out) {
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out->gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  return true;
}

bool LookUpAccountByName(const std::string& name, TarnAccount* out) {
  passwd pw{};
  bool found = false;
  LookupWithGrowingBuffer(&pw, [&](passwd* record, char* buf, size_t size, passwd** result) {
    const int rc = getpwnam_r(name.c_str(), record, buf, size, result);
    if (rc == 0 && *result != nullptr) found = FromPasswd(*record, out);
    return rc;
  });
  return found;
}

bool LookUpAccountByUid(uid_t uid, TarnAccount* out) {
  passwd pw{};
  bool found = false;
  LookupWithGrowingBuffer(&pw, [&](passwd* record, char* buf, size_t size, passwd** result) {
    const int rc = getpwuid_r(uid, record, buf, size, result);
    if (rc == 0 && *result != nullptr) found = FromPasswd(*record, out);
    return rc;
  });
  return found;
}

bool LookUpAccountGroups(const TarnAccount& account, std::vector<gid_t>* out) {
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    out->assign(static_cast<size_t>(count), 0);
    int n = count;
    if (getgrouplist(account.name.c_str(), account.gid, out->data(), &n) >= 0) {
      out->resize(static_cast<size_t>(n));
      return true;
    }
    count = std::max(n, count * 2);
  }
  return false;
}

bool LookUpGroupId(const std::string& name, gid_t* out) {
  group gr{};
  bool found = false;
  LookupWithGrowingBuffer(&gr, [&](group* record, char* buf, size_t size, group** result) {
    const int rc = getgrnam_r(name.c_str(), record, buf, size, result);
    if (rc == 0 && *result != nullptr) {
      *out = record->gr_gid;
      found = true;
    }
    return rc;
  });
  return found;
}

// Answers kept once a request process asked for them (TarnUsersRememberLookups):
// the few names one request asks about, each many times over.
template <typename Key, typename Value>
class Remembered {
 public:
  template <typename Lookup>
  bool Get(const Key& key, Value* out, Lookup lookup) {
    for (const Entry& entry : entries_) {
      if (entry.key == key) {
        if (entry.found) *out = entry.value;
        return entry.found;
      }
    }
    Entry entry{key, Value(), false};
    entry.found = lookup(&entry.value);
    if (entry.found) *out = entry.value;
    entries_.push_back(std::move(entry));
    return entries_.back().found;
  }

 private:
  struct Entry {
    Key key;
    Value value;
    bool found;
  };
  std::vector<Entry> entries_;
};

struct Lookups {
  bool remember = false;
  Remembered<std::string, TarnAccount> byName;
  Remembered<uid_t, TarnAccount> byUid;
  Remembered<std::pair<std::string, gid_t>, std::vector<gid_t>> groups;
  Remembered<std::string, gid_t> groupIds;
};

Lookups& Memo() {
  static Lookups lookups;
  return lookups;
}

}  // namespace

void TarnUsersRememberLookups() { Memo().remember = true; }

bool TarnAccountByName(const std::string& name, TarnAccount* out) {
  if (name.empty()) return false;
  if (!Memo().remember) return LookUpAccountByName(name, out);
  return Memo().byName.Get(name, out, [&](TarnAccount* found) { return LookUpAccountByName(name, found); });
}

bool TarnAccountByUid(uid_t uid, TarnAccount* out) {
  if (!Memo().remember) return LookUpAccountByUid(uid, out);
  return Memo().byUid.Get(uid, out, [&](TarnAccount* found) { return LookUpAccountByUid(uid, found); });
}

bool TarnAccountGroups(const TarnAccount& account, std::vector<gid_t>* out) {
  if (!Memo().remember) return LookUpAccountGroups(account, out);
  return Memo().groups.Get({account.name, account.gid}, out,
                           [&](std::vector<gid_t>* found) { return LookUpAccountGroups(account, found); });
}

bool TarnGroupIdByName(const std::string& name, gid_t* out) {
  if (name.empty()) return false;
  if (!Memo().remember) return LookUpGroupId(name, out);
  return Memo().groupIds.Get(name, out, [&](gid_t* found) { return LookUpGroupId(name, found); });
}

bool TarnGroupNameByGid(gid_t gid, std::string* out) {
  group gr{};
  bool found = false;
  LookupWithGrowingBuffer(&gr, [&](group* record, char* buf, size_t size, group** result) {
    const int rc = getgrgid_r(gid, record, buf, size, result);
    if (rc == 0 && *result != nullptr) {
      *out = record->gr_name;
      found = true;
    }
    return rc;
  });
  return found;
}

bool TarnUserIsAdministrator(const std::string& name) {
  TarnAccount account;
  gid_t admins = 0;
  if (!TarnAccountByName(name, &account) || !TarnGroupIdByName(TarnSettings::AdministratorsGroup(), &admins)) {
    return false;
  }
  std::vector<gid_t> groups;
  if (!TarnAccountGroups(account, &groups)) return false;
  return std::find(groups.begin(), groups.end(), admins) != groups.end();
}

bool TarnIsAdministrator(const std::string& name, bool singleUserMode) {
  return singleUserMode ? name == TarnProcessUserName() : TarnUserIsAdministrator(name);
}

namespace {

struct KeptProcessUser {
  bool kept = false;
  uid_t uid = 0;
  std::string name;
};

KeptProcessUser& ProcessUser() {
  static KeptProcessUser user;
  return user;
}

std::string LookUpProcessUserName() {
  TarnAccount account;
  return TarnAccountByUid(getuid(), &account) ? account.name : std::string();
}

}  // namespace

std::string TarnProcessUserName() {
  const KeptProcessUser& kept = ProcessUser();
  // After an identity switch the real user is another one.
  if (kept.kept && kept.uid == getuid()) return kept.name;
  return LookUpProcessUserName();
}

std::string TarnKeepProcessUserName() {
  KeptProcessUser& kept = ProcessUser();
  kept.uid = getuid();
  kept.name = LookUpProcessUserName();
  kept.kept = true;
  return kept.name;
}

bool TarnProcessIsRoot() { return geteuid() == 0; }
