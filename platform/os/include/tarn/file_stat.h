// The platform's extended file status: what lstat tells, plus the names of
// the owner and the group, in one plain record that callers may clear with
// memset and copy by value.
#pragma once

#include <sys/types.h>
#include <time.h>

enum {
  TARN_NAME_SIZE = 256,  // bytes of an owner or group name, its NUL included
};

struct TARNSTAT {
  dev_t dev;
  ino_t ino;
  mode_t mode;  // file type and permission bits
  nlink_t nlink;
  uid_t uid;
  gid_t gid;
  dev_t rdev;
  long long size;    // bytes
  long long blocks;  // 512-byte blocks allocated
  long blksize;
  struct timespec atime;
  struct timespec mtime;
  struct timespec ctime;
  // Filled only with TARN_FSTAT_NAMES; empty when the id has no account or
  // group, or its name does not fit.
  char ownerName[TARN_NAME_SIZE];
  char groupName[TARN_NAME_SIZE];
};

// Flag bits of QLIBCFileLStat. The search-result update passes 9: names,
// and the status of a link itself.
enum {
  TARN_FSTAT_NAMES = 0x1,     // look up the owner and group names
  TARN_FSTAT_NOFOLLOW = 0x8,  // a final symbolic link is not followed
};

// Clears *status to zero, then fills it for path. 0 on success; negative on
// failure with errno kept from the failed call and the platform error set
// (an unknown flag bit or a null argument is TARN_ERR_INVALID, EINVAL).
// A missing name is not a failure.
int QLIBCFileLStat(const char* path, int flags, TARNSTAT* status);
