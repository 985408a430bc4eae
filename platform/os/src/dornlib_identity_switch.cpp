// The identity switch of a request process. It is one-way: once a process
// has become the login user it stays that user, so a later request can never
// inherit someone else's identity or privilege.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "dorn_error_state.h"
#include "tarn/conf.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/users.h"

namespace {

bool g_switched = false;
// Set by TarnNarrowBoundingSet in a long-lived parent and inherited by
// the processes it forks: only the administrator's capabilities are left in
// the bounding set.
bool g_boundingSetNarrowed = false;

// Changing files that other users own needs exactly these; reading folders
// one may not search lets an administrator reach every file of a share.
// Without CAP_FSETID the kernel silently drops a set-group-id bit asked for
// on a file whose group the administrator is not in.
const int kAdministratorCapabilities[] = {CAP_CHOWN, CAP_FOWNER, CAP_FSETID, CAP_DAC_READ_SEARCH};

int Refuse(int err, const char* file, int line) {
  TarnErrorSetAt(TarnErrorFromErrno(err), file, line);
  TarnLibraryErrorSet(TARN_LIBRARY_ERR_IDENTITY_REFUSED);
  errno = err;
  return -1;
}
#define REFUSE(err) Refuse((err), __FILE__, __LINE__)

bool ProcessHasIdentity(const TarnAccount& account) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == account.uid && euid == account.uid && suid == account.uid && rgid == account.gid &&
         egid == account.gid && sgid == account.gid;
}

int LastCapability() {
  int last = CAP_LAST_CAP;
  if (FILE* f = fopen("/proc/sys/kernel/cap_last_cap", "re")) {
    if (fscanf(f, "%d", &last) != 1) last = CAP_LAST_CAP;
    fclose(f);
  }
  return last;
}

bool Kept(int capability, bool admin) {
  if (!admin) return false;
  return std::find(std::begin(kAdministratorCapabilities), std::end(kAdministratorCapabilities), capability) !=
         std::end(kAdministratorCapabilities);
}

// Sets permitted and effective to the kept set and inheritable to nothing.
int SetCapabilities(bool admin) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (admin) {
    for (int capability : kAdministratorCapabilities) {
      data[capability / 32].permitted |= 1u << (capability % 32);
      data[capability / 32].effective |= 1u << (capability % 32);
    }
  }
  return static_cast<int>(syscall(SYS_capset, &header, data));
}

// Empties the bounding set but for what an administrator keeps (and, for
// an administrator, keeps that too). After TarnNarrowBoundingSet only
// those few can be left to drop.
int DropBoundingSet(bool admin) {
  if (g_boundingSetNarrowed) {
    if (admin) return 0;
    for (int capability : kAdministratorCapabilities) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return -1;
    }
    return 0;
  }
  const int last = LastCapability();
  for (int capability = 0; capability <= last; ++capability) {
    if (!Kept(capability, admin) && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return -1;
  }
  return 0;
}

int SwitchAsRoot(const TarnAccount& account) {
  std::vector<gid_t> groups;
  if (!TarnAccountGroups(account, &groups)) return REFUSE(EPERM);
  // Running as root, the mode is the configuration's; in single-user mode
  // the user who started the host is its administrator, also when root.
  const bool admin = TarnIsAdministrator(account.name, TarnSettings::SingleUserMode());

  // The bounding set and the ambient set would let an exec regain what we
  // drop below; empty them while we still hold CAP_SETPCAP.
  if (DropBoundingSet(admin) != 0) return REFUSE(errno);
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return REFUSE(errno);

  // Without KEEPCAPS the kernel clears the permitted set when the uids leave
  // 0; an administrator needs the kept capabilities to survive setresuid.
  if (admin && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return REFUSE(errno);
  if (setgroups(groups.size(), groups.data()) != 0) return REFUSE(errno);
  if (setresgid(account.gid, account.gid, account.gid) != 0) return REFUSE(errno);
  if (setresuid(account.uid, account.uid, account.uid) != 0) return REFUSE(errno);
  if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return REFUSE(errno);
  // Also for a switch to uid 0, whose capabilities the kernel leaves alone.
  if (SetCapabilities(admin) != 0) return REFUSE(errno);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return REFUSE(errno);
  // The user must not trace the process (nor a child it forks), read its
  // memory or take its descriptors: it holds what the user may not have,
  // the transfer log's connection above all. The kernel leaves the flag as
  // fs.suid_dumpable says, which may be on.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return REFUSE(errno);
  if (!ProcessHasIdentity(account)) return REFUSE(EPERM);
  g_switched = true;
  return 0;
}

}  // namespace

int DornLibUGIDSet(const char* /*sessionId*/, const char* user) {
  TarnAccount account;
  if (user == nullptr || !TarnAccountByName(user, &account)) return REFUSE(ENOENT);

  // Handlers switch again after the base did; that must succeed and change
  // nothing. A root process that has not switched yet still goes through the
  // whole switch, so that it gives up its capabilities even for uid 0.
  if (ProcessHasIdentity(account) && (g_switched || geteuid() != 0)) return 0;
  if (geteuid() != 0 || g_switched) return REFUSE(EPERM);
  return SwitchAsRoot(account);
}

int TarnNarrowBoundingSet() {
  // Only root holds CAP_SETPCAP; anyone else has nothing to narrow.
  if (geteuid() != 0) return 0;
  // Dropping from the bounding set takes nothing the process holds now: it
  // only limits what an exec could gain later, and no request needs more
  // than an administrator keeps.
  const int last = LastCapability();
  for (int capability = 0; capability <= last; ++capability) {
    if (!Kept(capability, true) && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return -1;
  }
  g_boundingSetNarrowed = true;
  return 0;
}
