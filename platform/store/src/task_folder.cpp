#include "task_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/task.h"
#include "tarn/users.h"

namespace {

const char kTasksFolder[] = "tasks";

bool Fail(int err, const char* what, const std::string& path) {
  QLIBC_ERR_SET(QLIBCErrFromErrno(err));
  errno = err;
  TarnLog(LOG_ERR, "task store: %s %s: %m", what, path.c_str());
  return false;
}

bool Refuse(const std::string& path, const char* why) {
  QLIBC_ERR_SET(TARN_ERR_ACCESS);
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
  OwnedFd state(open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

}  // namespace

std::string TarnTaskStoreFolder(uid_t uid) {
  return TarnSettings::StateDir() + "/" + kTasksFolder + "/" + std::to_string(uid);
}

bool TarnTaskFolderVerify(const std::string& folder, uid_t uid) {
  OwnedFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Refuse(folder, "not a folder");
    return Fail(errno, "cannot open", folder);
  }
  return CheckOwnFolder(fd.get(), uid, folder);
}

int TarnTaskStorePrepare(const char* user) {
  TarnAccount account;
  if (user == nullptr || !TarnAccountByName(user, &account)) {
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  const bool root = geteuid() == 0;
  if (!root && account.uid != geteuid()) {
    QLIBC_ERR_SET(TARN_ERR_ACCESS);
    return -1;
  }
  OwnedFd tasks(OpenTasksFolder(TarnSettings::StateDir()));
  if (tasks.get() < 0) return -1;

  const std::string name = std::to_string(account.uid);
  const std::string path = TarnTaskStoreFolder(account.uid);
  const bool created = mkdirat(tasks.get(), name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return Fail(errno, "cannot create", path) ? 0 : -1;
  OwnedFd folder(OpenFolderAt(tasks.get(), name.c_str()));
  if (folder.get() < 0) {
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
  return CheckOwnFolder(folder.get(), account.uid, path) ? 0 : -1;
}
