// Shares, as tarn.conf declares them, and who may do what in them.
//
//   [share NAME]   path, read_only, encrypted, acl, rw, ro, deny
//   [homes]        path: the root under which each user's home folder lies
//   [vshare NAME]  path (where the remote file system is mounted), uri
//
// rw, ro and deny are comma-separated lists of user names and @groups.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tarn/os_contract.h"

enum TarnShareKind { TARN_SHARE_ORDINARY = 0, TARN_SHARE_HOMES = 1, TARN_SHARE_VIRTUAL = 2 };

struct TarnShare {
  std::string name;
  TarnShareKind kind = TARN_SHARE_ORDINARY;
  // The real root (for homes the root of all home folders), resolved when
  // the configuration was loaded, and the folder that was there then.
  std::string path;
  dev_t rootDevice = 0;
  ino_t rootInode = 0;
  std::string uri;  // virtual shares: the base address of the remote side
  bool readOnly = false;
  bool encrypted = false;
  bool acl = false;
  std::vector<std::string> rw;
  std::vector<std::string> ro;
  std::vector<std::string> deny;
};

// Resolves the path of every share of the configuration (TarnConfGlobal)
// and keeps the real root with its device and inode: a link on the way that
// changes later cannot move a share. Once per configuration file; later
// calls do nothing. The host does it at start, right after loading the
// file, so that the processes it forks act on the roots resolved then; a
// process that has not done it does it on its first TarnShareList. Logs a
// warning for a root that cannot be resolved (the share is left out), that
// is or passes through a link, or that lies below a folder users other than
// root can write.
void TarnSharePinRoots();
// After TarnConfReload: resolves and pins the roots of the configuration as
// it now reads, in place of those pinned before.
void TarnShareRepinRoots();

// Every share of the configuration, virtual shares and the homes root
// included, each with the root pinned when the configuration was loaded. A
// share whose path could not be resolved then is missing, and so is one whose
// path now holds another folder than then (a virtual share's mount point may
// be mounted later, so only its path is pinned).
std::vector<TarnShare> TarnShareList();

// The bit of value 2 in the flags of DornLibGetPrivilege
// (tarn/os_contract.h): the deny list named the user.
enum { TARN_PRIVILEGE_DENIED = 0x2 };
