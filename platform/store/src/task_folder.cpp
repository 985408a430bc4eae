#include "task_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/task.h"
#include "tarn/users.h"

namespace {

const char kTasksFolder[] = "tasks";
// Beside each user's folder, in the tasks folder that only its owner writes:
// the name of the account the folder was made for.
const char kAccountSuffix[] = ".account";
const char kSetAsideInfix[] = ".set-aside-";
const size_t kLongestName = 4096;

bool Fail(int err, const char* what, const std::string& path) {
  TARN_ERROR_SET(TarnErrorFromErrno(err));
  errno = err;
  TarnLog(LOG_ERR, "task store: %s %s: %m", what, path.c_str());
  return false;
}

bool Refuse(const std::string& path, const char* why) {
  TARN_ERROR_SET(TARN_ERR_ACCESS);
  TarnLog(LOG_ERR, "task store: refused %s: %s", path.c_str(), why);
  return false;
}

// A user's folder is checked through the handle it was opened with, so a
// name swapped after the check cannot be the one that is used.
bool CheckOwnFolder(int fd, uid_t uid, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(errno, "cannot stat", path);
  if (!S_ISDIR(st.st_mode)) return Refuse(path, "not a folder");
  if (st.st_uid != uid) return Refuse(path, "owned by another user");
  if ((st.st_mode & 077) != 0) return Refuse(path, "open to other users");
  return true;
}

int OpenFolderAt(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder that holds every user's folder: only its owner (root, or the
// one user of a host that is not root) may add or rename entries in it,
// which is what makes a checked user folder stay the one that is opened.
int OpenTasksFolder(const std::string& stateDir) {
  const bool madeState = mkdir(stateDir.c_str(), 0755) == 0;
  if (!madeState && errno != EEXIST) {
    Fail(errno, "cannot create", stateDir);
    return -1;
  }
  TarnOwnedFd state(open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state.get() < 0) {
    Fail(errno, "cannot open", stateDir);
    return -1;
  }
  if (madeState) fchmod(state.get(), 0755);  // every user passes through it
  const std::string path = stateDir + "/" + kTasksFolder;
  const bool created = mkdirat(state.get(), kTasksFolder, 0711) == 0;
  if (!created && errno != EEXIST) {
    Fail(errno, "cannot create", path);
    return -1;
  }
  // Searching it is all a user may do (0711), and all that is needed to reach
  // a folder inside; only its creator changes its mode.
  const int tasks = created ? OpenFolderAt(state.get(), kTasksFolder)
                            : openat(state.get(), kTasksFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (tasks < 0) {
    Fail(errno, "cannot open", path);
    return -1;
  }
  struct stat st;
  if (fstat(tasks, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    close(tasks);
    Refuse(path, "owned by another user or writable by others");
    return -1;
  }
  if (created) fchmod(tasks, 0711);  // the umask may have taken the search bits
  return tasks;
}

enum class Record { kFound, kAbsent, kFailed };

// The account name recorded for the folder name in tasks. Read without
// following a link and without waiting on anything that is not a file.
Record ReadAccountRecord(int tasks, const std::string& name, std::string* account) {
  const std::string file = name + kAccountSuffix;
  TarnOwnedFd fd(openat(tasks, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? Record::kAbsent : Record::kFailed;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Record::kFailed;
  char buffer[kLongestName + 2];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Record::kFailed;
    if (n == 0 || (got += static_cast<size_t>(n)) == sizeof buffer) break;
  }
  if (got == 0 || got > kLongestName + 1 || buffer[got - 1] != '\n') return Record::kFailed;
  account->assign(buffer, got - 1);
  return Record::kFound;
}

// Replaces the record whole: written under a name of this process, synced,
// then renamed over the old one, so a reader finds the old name or the new.
bool WriteAccountRecord(int tasks, const std::string& name, const std::string& account, const std::string& path) {
  const std::string file = name + kAccountSuffix;
  const std::string temporary = file + "." + std::to_string(getpid());
  TarnOwnedFd fd(openat(tasks, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(errno, "cannot record the account of", path);
  const std::string text = account + "\n";
  const bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
  if (!written || renameat(tasks, temporary.c_str(), tasks, file.c_str()) != 0) {
    const int err = errno;
    unlinkat(tasks, temporary.c_str(), 0);
    return Fail(err, "cannot record the account of", path);
  }
  return true;
}

// Whether the account recorded for a folder of uid still holds that uid: two
// names on one uid are one user to the system, and a folder of the other
// name is not set aside for it.
bool RecordedAccountHoldsUid(const std::string& recorded, uid_t uid) {
  TarnAccount holder;
  return TarnAccountByName(recorded, &holder) && holder.uid == uid;
}

// Moves the folder of an account that no longer holds its uid out of the
// way, with its record: renamed to <uid>.set-aside-<UTC time>, never opened
// again. As root it becomes root's first, so the account that holds the uid
// now cannot enter it.
bool SetAside(int tasks, int folder, const std::string& name, const std::string& path, const std::string& recorded,
              const std::string& current) {
  if (geteuid() == 0 && (fchown(folder, 0, 0) != 0 || fchmod(folder, 0700) != 0)) {
    return Fail(errno, "cannot take back", path);
  }
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = name + kSetAsideInfix + stamp;
  struct stat st;
  for (int n = 2; fstatat(tasks, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && n < 100; ++n) {
    aside = name + kSetAsideInfix + stamp + "-" + std::to_string(n);
  }
  if (renameat(tasks, name.c_str(), tasks, aside.c_str()) != 0) return Fail(errno, "cannot set aside", path);
  renameat(tasks, (name + kAccountSuffix).c_str(), tasks, (aside + kAccountSuffix).c_str());
  const std::string parent = path.substr(0, path.size() - name.size());
  TarnLog(LOG_ERR, "task store: %s belonged to the account %s, not to %s; set aside as %s%s", path.c_str(),
          recorded.c_str(), current.c_str(), parent.c_str(), aside.c_str());
  return true;
}

enum class Claim { kOurs, kAgain, kFailed };

// Makes sure the folder just opened is the one recorded for account: one
// without a record (made before folders had one, or just made) is recorded
// for it, one of an account that no longer holds the uid is set aside
// (kAgain: make a new one). Changes happen under a lock on the folder, and
// only while its name still leads to it, so two requests of the new account
// set aside the old folder once, never the new one.
Claim ClaimFolder(int tasks, int folder, bool created, const std::string& name, const std::string& path,
                  const TarnAccount& account) {
  std::string recorded;
  Record record = ReadAccountRecord(tasks, name, &recorded);
  if (record == Record::kFound && recorded == account.name) return Claim::kOurs;
  if (flock(folder, LOCK_EX) != 0) return Fail(errno, "cannot lock", path) ? Claim::kOurs : Claim::kFailed;
  struct stat opened, named;
  if (fstat(folder, &opened) != 0 || fstatat(tasks, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return Claim::kAgain;  // set aside meanwhile by another request
  }
  record = ReadAccountRecord(tasks, name, &recorded);
  if (record == Record::kFailed) {
    Refuse(path, "its account record cannot be read");
    return Claim::kFailed;
  }
  if (record == Record::kFound && recorded == account.name) return Claim::kOurs;
  if (record == Record::kFound && !created && !RecordedAccountHoldsUid(recorded, account.uid)) {
    return SetAside(tasks, folder, name, path, recorded, account.name) ? Claim::kAgain : Claim::kFailed;
  }
  if (record == Record::kFound && !created) return Claim::kOurs;  // another name of the same uid
  // Nothing tells otherwise: the folder is the account's that holds the uid
  // now. Without the right to write the record (a user's own request under a
  // root host) the folder is used unrecorded until a request as root comes.
  const bool mayWrite = geteuid() == 0 || faccessat(tasks, ".", W_OK, AT_EACCESS) == 0;
  if (mayWrite && !WriteAccountRecord(tasks, name, account.name, path)) return Claim::kFailed;
  return Claim::kOurs;
}

}  // namespace

std::string TarnTaskStoreFolder(uid_t uid) {
  return TarnSettings::StateDir() + "/" + kTasksFolder + "/" + std::to_string(uid);
}

bool TarnTaskFolderVerify(const std::string& folder, uid_t uid) {
  TarnOwnedFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Refuse(folder, "not a folder");
    return Fail(errno, "cannot open", folder);
  }
  if (!CheckOwnFolder(fd.get(), uid, folder)) return false;
  // The request path sets such a folder aside; until it has, nothing in it
  // is read for the account that holds the uid now.
  const size_t slash = folder.rfind('/');
  TarnOwnedFd tasks(open(folder.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string recorded;
  if (tasks.get() >= 0 && ReadAccountRecord(tasks.get(), folder.substr(slash + 1), &recorded) == Record::kFound &&
      !RecordedAccountHoldsUid(recorded, uid)) {
    return Refuse(folder, ("it is the account " + recorded + "'s, which no longer holds its uid").c_str());
  }
  return true;
}

int TarnTaskStorePrepare(const char* user) {
  TarnAccount account;
  if (user == nullptr || !TarnAccountByName(user, &account)) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  const bool root = geteuid() == 0;
  if (!root && account.uid != geteuid()) {
    TARN_ERROR_SET(TARN_ERR_ACCESS);
    return -1;
  }
  TarnOwnedFd tasks(OpenTasksFolder(TarnSettings::StateDir()));
  if (tasks.get() < 0) return -1;

  const std::string name = std::to_string(account.uid);
  const std::string path = TarnTaskStoreFolder(account.uid);
  // Again only after a folder was set aside, or set aside by another request
  // between this one's open and its lock.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const bool created = mkdirat(tasks.get(), name.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return Fail(errno, "cannot create", path) ? 0 : -1;
    TarnOwnedFd folder(OpenFolderAt(tasks.get(), name.c_str()));
    if (folder.get() < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP || errno == ENOTDIR) return Refuse(path, "not a folder") ? 0 : -1;
      return Fail(errno, "cannot open", path) ? 0 : -1;
    }
    if (created) {
      // Root makes the folder before the request switches to its user; hand
      // it over through the handle, never by name.
      if (root && account.uid != 0 && fchown(folder.get(), account.uid, account.gid) != 0) {
        return Fail(errno, "cannot hand over", path) ? 0 : -1;
      }
      if (fchmod(folder.get(), 0700) != 0) return Fail(errno, "cannot set the mode of", path) ? 0 : -1;
    }
    if (!CheckOwnFolder(folder.get(), account.uid, path)) return -1;
    switch (ClaimFolder(tasks.get(), folder.get(), created, name, path, account)) {
      case Claim::kOurs:
        return 0;
      case Claim::kFailed:
        return -1;
      case Claim::kAgain:
        break;
    }
  }
  return Refuse(path, "set aside again and again") ? 0 : -1;
}
