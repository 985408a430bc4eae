// The platform's last error, per process: every platform call that fails sets
// it, together with the source file and line that raised it.
#pragma once

#include "tarn/os_contract.h"

// Platform error numbers.
enum TarnPlatformError {
  TARN_ERR_NONE = 0x0000,
  TARN_ERR_ACCESS = 0x0300,         // permission denied, or a path that escapes its share
  TARN_ERR_NOT_FOUND = 0x0600,      // no such file, user, group or record
  TARN_ERR_INVALID = 0x1000,        // an argument the call cannot use
  TARN_ERR_SYSTEM = 0x1100,         // an operating-system call failed for another reason
  TARN_ERR_UNREACHABLE = 0x1200,    // the caller cannot reach the path: missing, or behind a folder it may not search
  TARN_ERR_ACL_MALFORMED = 0x1800,  // an ACL or ACL entry the call cannot parse or the file system refuses
  TARN_ERR_ACL_FULL = 0x1D00,       // the ACL has no room for another entry
  TARN_ERR_REMOTE = 0x2700,         // the remote end of a mount failed (gone, stale, unreachable)
  TARN_ERR_ACL_NO_PRINCIPAL = 0x2900,    // an ACL entry names a user or group that does not exist
  TARN_ERR_READ_ONLY_FS = 0x8400,        // the file system is mounted read-only
  TARN_ERR_ACL_UNSUPPORTED = 0xD700,     // the file system holding the path has no ACLs
  TARN_ERR_NO_COMPRESSED_SIZE = 0xD900,  // the path has no compressed size (not a regular file)
};

// Raising and clearing, for the platform's own calls.
void TarnErrorSetAt(int error, const char* file, int line);
#define TARN_ERROR_SET(error) TarnErrorSetAt((error), __FILE__, __LINE__)

// The platform error that best describes an errno value.
int TarnErrorFromErrno(int err);
