#include "tarn/service_account.h"

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Names the host passes are its own, but useradd gets nothing it could read
// as an option or a path all the same.
bool PlainAccountName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const char* FirstExisting(const char* const* paths) {
  for (; *paths != nullptr; ++paths) {
    if (access(*paths, X_OK) == 0) return *paths;
  }
  return nullptr;
}

bool RunUseradd(const char* useradd, const std::vector<const char*>& argv, const std::string& name,
                std::string* reason);

// useradd --system: an id below the login range, no home made, no shell, a
// group of the same name. Run with a fixed argument list and environment.
bool CreateSystemAccount(const std::string& name, std::string* reason) {
  static const char* const kUseradd[] = {"/usr/sbin/useradd", "/sbin/useradd", nullptr};
  static const char* const kNoLogin[] = {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", nullptr};
  const char* useradd = FirstExisting(kUseradd);
  const char* shell = FirstExisting(kNoLogin);
  if (useradd == nullptr || shell == nullptr) {
    *reason = "cannot create the system account " + name + ": no useradd or no login shell to refuse with";
    return false;
  }
  // A group of that name left from an account removed before becomes the
  // account's group (--user-group would refuse it).
  gid_t existing = 0;
  std::vector<const char*> argv = {useradd, "--system"};
  if (TarnGroupIdByName(name, &existing)) {
    argv.insert(argv.end(), {"--gid", name.c_str()});
  } else {
    argv.push_back("--user-group");
  }
  argv.insert(argv.end(), {"--no-create-home", "--home-dir", "/nonexistent", "--shell", shell, "--comment",
                           "tarn-webapi front", "--", name.c_str(), nullptr});
  // A process that ignores SIGCHLD (the host's supervisor does) would have
  // useradd reaped by the kernel before it could read its status.
  struct sigaction ignored {};
  struct sigaction before {};
  ignored.sa_handler = SIG_DFL;
  sigemptyset(&ignored.sa_mask);
  sigaction(SIGCHLD, &ignored, &before);
  const bool ok = RunUseradd(useradd, argv, name, reason);
  sigaction(SIGCHLD, &before, nullptr);
  return ok;
}

bool RunUseradd(const char* useradd, const std::vector<const char*>& argv, const std::string& name,
                std::string* reason) {
  const pid_t pid = fork();
  if (pid < 0) {
    *reason = "cannot create the system account " + name + ": fork: " + strerror(errno);
    return false;
  }
  if (pid == 0) {
    const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    execve(useradd, const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *reason = "cannot create the system account " + name + ": waitpid: " + strerror(errno);
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *reason = "cannot create the system account " + name + ": useradd ended with status " +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return false;
  }
  return true;
}

bool NoCapabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& word : data) {
    if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) return false;
  }
  return true;
}

bool HasIdentity(const TarnAccount& account) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == account.uid && euid == account.uid && suid == account.uid && rgid == account.gid &&
         egid == account.gid && sgid == account.gid;
}

}  // namespace

bool TarnServiceAccountEnsure(const std::string& name, TarnAccount* out, std::string* reason) {
  if (!PlainAccountName(name)) {
    *reason = "\"" + name + "\" is not a plain account name";
    return false;
  }
  if (!TarnAccountByName(name, out)) {
    if (geteuid() != 0) {
      *reason = "the system account " + name + " does not exist, and only root can create it";
      return false;
    }
    if (!CreateSystemAccount(name, reason)) return false;
    if (!TarnAccountByName(name, out)) {
      *reason = "the system account " + name + " was created but cannot be looked up";
      return false;
    }
  }
  if (out->uid == 0 || out->gid == 0) {
    *reason = "the account " + name + " has the id of root; it must be an unprivileged one";
    return false;
  }
  return true;
}

bool TarnServiceAccountBecome(const TarnAccount& account) {
  if (account.uid == 0 || account.gid == 0) {
    errno = EPERM;
    return false;
  }
  const bool switched = geteuid() == 0;
  if (!switched) {
    if (!HasIdentity(account)) {
      errno = EPERM;
      return false;
    }
  } else {
    // While CAP_SETPCAP is still held: nothing an exec could gain back.
    for (int capability = 0; capability < 64; ++capability) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return false;
    if (setgroups(0, nullptr) != 0) return false;
    if (setresgid(account.gid, account.gid, account.gid) != 0) return false;
    // Leaving uid 0 without KEEPCAPS clears the permitted and effective sets.
    if (setresuid(account.uid, account.uid, account.uid) != 0) return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  // Switched from root, it keeps no supplementary group either.
  const bool groupsLeft = switched && getgroups(0, nullptr) != 0;
  if (!HasIdentity(account) || !NoCapabilities() || groupsLeft) {
    errno = EPERM;
    return false;
  }
  return true;
}
