#include "tarn/share.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "dorn_error_state.h"
#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/users.h"

namespace {

bool IsYes(const std::string& value) {
  std::string v = value;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return v == "yes" || v == "true" || v == "1" || v == "on";
}

std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    items.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return items;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

TarnShare FromSection(const TarnIni& ini, const std::string& section, const std::string& name, TarnShareKind kind) {
  TarnShare share;
  share.name = name;
  share.kind = kind;
  share.path = WithoutTrailingSlashes(ini.GetOr(section, "path", ""));
  share.uri = ini.GetOr(section, "uri", "");
  share.readOnly = IsYes(ini.GetOr(section, "read_only", "no"));
  share.encrypted = IsYes(ini.GetOr(section, "encrypted", "no"));
  share.acl = IsYes(ini.GetOr(section, "acl", "no"));
  share.rw = List(ini.GetOr(section, "rw", ""));
  share.ro = List(ini.GetOr(section, "ro", ""));
  share.deny = List(ini.GetOr(section, "deny", ""));
  return share;
}

bool Named(const std::vector<std::string>& list, const std::string& user, const std::vector<gid_t>& groups) {
  for (const std::string& entry : list) {
    if (entry.empty()) continue;
    if (entry[0] != '@') {
      if (entry == user) return true;
      continue;
    }
    gid_t gid = 0;
    if (TarnGroupIdByName(entry.substr(1), &gid) && std::find(groups.begin(), groups.end(), gid) != groups.end()) {
      return true;
    }
  }
  return false;
}

std::vector<TarnShare> SharesOf(const TarnIni& ini) {
  std::vector<TarnShare> shares;
  for (const std::string& section : ini.Sections()) {
    if (section.rfind("share ", 0) == 0) {
      shares.push_back(FromSection(ini, section, section.substr(6), TARN_SHARE_ORDINARY));
    } else if (section.rfind("vshare ", 0) == 0) {
      shares.push_back(FromSection(ini, section, section.substr(7), TARN_SHARE_VIRTUAL));
    } else if (section == "homes") {
      shares.push_back(FromSection(ini, section, "homes", TARN_SHARE_HOMES));
    }
  }
  shares.erase(std::remove_if(shares.begin(), shares.end(),
                              [](const TarnShare& s) { return s.name.empty() || s.path.empty() || s.path[0] != '/'; }),
               shares.end());
  return shares;
}

// The folders above path, from "/" down; path itself is not one of them.
std::vector<std::string> FoldersAbove(const std::string& path) {
  std::vector<std::string> folders = {"/"};
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    folders.push_back(path.substr(0, slash));
  }
  return folders;
}

bool PassesThroughLink(const std::string& path) {
  std::vector<std::string> steps = FoldersAbove(path);
  steps.push_back(path);
  for (const std::string& step : steps) {
    struct stat st {};
    if (lstat(step.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Root's group is root's alone; any other owner or writing group can rename
// what the folder holds, and so put another folder or a link in its place.
bool OthersCanWrite(const struct stat& st) {
  return st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

void WarnOfMovableRoot(const TarnShare& share, const std::string& configured) {
  if (PassesThroughLink(configured)) {
    TarnLog(LOG_WARNING, "share %s: path %s is or passes through a symbolic link; its root stays %s",
            share.name.c_str(), configured.c_str(), share.path.c_str());
  }
  std::vector<std::string> folders = FoldersAbove(configured);
  const std::vector<std::string> real = FoldersAbove(share.path);
  folders.insert(folders.end(), real.begin(), real.end());
  for (const std::string& folder : folders) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && OthersCanWrite(st)) {
      TarnLog(LOG_WARNING, "share %s: path %s lies below %s, which users other than root can write", share.name.c_str(),
              configured.c_str(), folder.c_str());
      return;
    }
  }
}

// The shares of each loaded configuration file, with their pinned roots.
std::map<const TarnIni*, std::vector<TarnShare>>& PinnedShares() {
  static std::map<const TarnIni*, std::vector<TarnShare>> pinned;
  return pinned;
}

// A share is used only while its path still holds the folder pinned at load.
// A root that cannot be looked at now is kept: opening it fails the same way.
bool RootUnmoved(const TarnShare& share) {
  if (share.kind == TARN_SHARE_VIRTUAL) return true;
  struct stat st {};
  if (stat(share.path.c_str(), &st) != 0) return true;
  if (st.st_dev == share.rootDevice && st.st_ino == share.rootInode) return true;
  static std::set<std::string> reported;
  if (reported.insert(share.name).second) {
    TarnLog(LOG_WARNING, "share %s: %s is no longer the folder it was at start; the share is refused",
            share.name.c_str(), share.path.c_str());
  }
  return false;
}

}  // namespace

void TarnSharePinRoots() {
  const TarnIni& ini = TarnConfGlobal();
  if (PinnedShares().count(&ini) != 0) return;
  std::vector<TarnShare> pinned;
  for (TarnShare share : SharesOf(ini)) {
    const std::string configured = share.path;
    char* real = realpath(configured.c_str(), nullptr);
    struct stat st {};
    if (real == nullptr || stat(real, &st) != 0) {
      TarnLog(LOG_WARNING, "share %s: path %s cannot be resolved (%m); the share is left out", share.name.c_str(),
              configured.c_str());
      free(real);
      continue;
    }
    share.path = real;
    free(real);
    share.rootDevice = st.st_dev;
    share.rootInode = st.st_ino;
    WarnOfMovableRoot(share, configured);
    pinned.push_back(share);
  }
  PinnedShares()[&ini] = pinned;
}

void TarnShareRepinRoots() {
  PinnedShares().erase(&TarnConfGlobal());
  TarnSharePinRoots();
}

std::vector<TarnShare> TarnShareList() {
  TarnSharePinRoots();
  const TarnIni& ini = TarnConfGlobal();
  const std::vector<TarnShare>& pinned = PinnedShares()[&ini];
  std::vector<TarnShare> shares;
  std::copy_if(pinned.begin(), pinned.end(), std::back_inserter(shares), RootUnmoved);
  return shares;
}

int TARNShareGet(const char* name, TarnShare** share) {
  if (share == nullptr) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  *share = nullptr;
  for (const TarnShare& candidate : TarnShareList()) {
    if (name != nullptr && candidate.name == name && candidate.kind != TARN_SHARE_VIRTUAL) {
      *share = new TarnShare(candidate);
      return 0;
    }
  }
  TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
  return -1;
}

void TARNShareFree(TarnShare* share) { delete share; }

namespace {
int Flag(const TarnShare* share, bool TarnShare::*member, int* value) {
  if (share == nullptr || value == nullptr) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  *value = share->*member ? 1 : 0;
  return 0;
}
}  // namespace

int QLIBShareIsEncryptedGet(const TarnShare* share, int* value) { return Flag(share, &TarnShare::encrypted, value); }
int QLIBShareIsReadOnlyGet(const TarnShare* share, int* value) { return Flag(share, &TarnShare::readOnly, value); }
int QLIBShareACLStatusGet(const TarnShare* share, int* value) { return Flag(share, &TarnShare::acl, value); }

int DornLibGetPrivilege(const char* folder, const char* user, const char* /*sessionId*/, int* level, int* flags) {
  if (folder == nullptr || folder[0] != '/' || user == nullptr || level == nullptr || flags == nullptr) {
    TarnLibraryErrorSet(408);
    return -1;
  }
  const std::string path = folder + 1;
  const std::string name = path.substr(0, path.find('/'));
  TarnAccount account;
  if (!TarnAccountByName(user, &account)) {
    TarnLibraryErrorSet(406);
    return -1;
  }
  *level = 0;
  *flags = 0;
  // Everyone has full rights in their own home folder.
  if (name == "home") {
    *level = 2;
    return 0;
  }
  const std::vector<TarnShare> shares = TarnShareList();
  auto share = std::find_if(shares.begin(), shares.end(),
                            [&](const TarnShare& s) { return s.name == name && s.kind != TARN_SHARE_HOMES; });
  if (share == shares.end()) {
    TarnLibraryErrorSet(408);
    return -1;
  }
  std::vector<gid_t> groups;
  TarnAccountGroups(account, &groups);
  if (Named(share->deny, account.name, groups)) {
    *flags |= TARN_PRIVILEGE_DENIED;
  } else if (Named(share->rw, account.name, groups)) {
    *level = 2;
  } else if (Named(share->ro, account.name, groups)) {
    *level = 1;
  }
  return 0;
}
