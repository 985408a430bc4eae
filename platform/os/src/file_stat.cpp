/*
 * Fills a caller's status record from one fstatat call, then adds owner and group names when
 * asked; failures set both the module's error and errno.
 */
#include "tarn/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/error.h"
#include "tarn/users.h"

namespace {

const int kKnownFlags = TARN_FSTAT_NAMES | TARN_FSTAT_NOFOLLOW;

// A name that does not fit stays empty rather than cut: a shortened name
// could be another account's.
void CopyName(const std::string& name, char (&out)[TARN_NAME_SIZE]) {
  // Strictly less, to leave room for the terminating zero. A refused name leaves out untouched,
  // which is empty only because the record was zeroed first.
  if (name.size() < sizeof out) memcpy(out, name.c_str(), name.size() + 1);
}

}  // namespace

int QLIBCFileLStat(const char* path, int flags, TARNSTAT* status) {
  if (status != nullptr) memset(status, 0, sizeof *status);
  if (path == nullptr || status == nullptr || (flags & ~kKnownFlags) != 0) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  // Links are followed unless TARN_FSTAT_NOFOLLOW is given, whatever the function's name suggests.
  const int follow = (flags & TARN_FSTAT_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  if (fstatat(AT_FDCWD, path, &st, follow) != 0) {
    // Kept aside because recording the error may change errno before the caller reads it.
    const int err = errno;
    TARN_ERROR_SET(TarnErrorFromErrno(err));
    errno = err;
    return -1;
  }
  status->dev = st.st_dev;
  status->ino = st.st_ino;
  status->mode = st.st_mode;
  status->nlink = st.st_nlink;
  status->uid = st.st_uid;
  status->gid = st.st_gid;
  status->rdev = st.st_rdev;
  status->size = static_cast<long long>(st.st_size);
  status->blocks = static_cast<long long>(st.st_blocks);
  status->blksize = static_cast<long>(st.st_blksize);
  status->atime = st.st_atim;
  status->mtime = st.st_mtim;
  status->ctime = st.st_ctim;
  // An account or group without a name is no failure: the field stays empty, the call still
  // returns 0, and errno is put back.
  if ((flags & TARN_FSTAT_NAMES) != 0) {
    const int saved = errno;
    TarnAccount owner;
    if (TarnAccountByUid(st.st_uid, &owner)) CopyName(owner.name, status->ownerName);
    std::string group;
    if (TarnGroupNameByGid(st.st_gid, &group)) CopyName(group, status->groupName);
    errno = saved;
  }
  return 0;
}
