// POSIX ACLs through libacl, answered for the calling identity.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_classes.h"
#include "tarn/acl.h"
#include "tarn/error.h"
#include "tarn/fs.h"

namespace {

constexpr uint32_t kAllPermissions =
    TARN_ACL_PERM_READ | TARN_ACL_PERM_WRITE | TARN_ACL_PERM_EXECUTE | TARN_ACL_PERM_TAKE_OWNERSHIP;

// errno values that mean the far end of a mount failed, not the file.
bool IsTransportFailure(int err) {
  switch (err) {
    case EIO:
    case ENXIO:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ESTALE:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The errno map of the ACL calls: what a failed ACL operation tells beyond
// the platform's general map.
int ACLErrorFromErrno(int err, const char* path) {
  switch (err) {
    case ENOTSUP:
      return TARN_ERR_ACL_UNSUPPORTED;
    case EINVAL:
      return TARN_ERR_ACL_MALFORMED;
    case ENOSPC:
    case E2BIG:
      return TARN_ERR_ACL_FULL;
    default:
      if (IsTransportFailure(err) && TARNFSIsRemoteFS(TARNFSIsInMountTable(path)) == 1) return TARN_ERR_REMOTE;
      return TarnErrorFromErrno(err);
  }
}

int FailWith(int error, const char* file, int line) {
  TarnErrorSetAt(error, file, line);
  return -1;
}
#define FAIL_ERRNO(path) FailWith(ACLErrorFromErrno(errno, (path)), __FILE__, __LINE__)
#define FAIL(error) FailWith((error), __FILE__, __LINE__)

bool HasEffectiveCapability(int capability) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}
}  // namespace

int TARNACLIsSupport(const char* path, int fd, int follow) {
  if (fd < 0 && path == nullptr) return FAIL(TARN_ERR_INVALID);
  if (fd < 0) {
    const int type = TARNGetFSType(path, 0);
    if (type >= 0 && TarnFSTypeHasNoACL(type)) return 0;
  }
  // libacl answers whether the file carries an extended ACL; a file system
  // without ACLs refuses the question itself.
  const int rc = fd >= 0       ? acl_extended_fd(fd)
                 : follow != 0 ? acl_extended_file(path)
                               : acl_extended_file_nofollow(path);
  if (rc >= 0) return 1;
  if (errno == ENOTSUP) return 0;
  return FAIL_ERRNO(path);
}

int TARNACLOwnerIdGet(const char* path, TarnACLOwnerId* owner) {
  if (path == nullptr || owner == nullptr) return FAIL(TARN_ERR_INVALID);
  // A path the caller cannot reach tells nothing, not even whether it
  // exists: a missing file and one behind a folder the caller may not search
  // fail alike.
  struct stat status;
  if (stat(path, &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return FAIL(TARN_ERR_UNREACHABLE);
    return FAIL_ERRNO(path);
  }
  const int support = TARNACLIsSupport(path, -1, 1);
  if (support < 0) return -1;
  if (support == 0) return FAIL(TARN_ERR_ACL_UNSUPPORTED);
  owner->kind = TARN_ACL_OWNER_USER;
  owner->id = status.st_uid;
  return 0;
}

int TARNACLAceFromStr(int format, const char* text, TarnACLEntry* entry) {
  if (format != TARN_ACL_TEXT_PERMISSIONS || entry == nullptr) return FAIL(TARN_ERR_INVALID);
  if (text == nullptr || text[0] == '\0') return FAIL(TARN_ERR_ACL_MALFORMED);
  uint32_t permission = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    uint32_t bit = 0;
    switch (*c) {
      case 'r':
        bit = TARN_ACL_PERM_READ;
        break;
      case 'w':
        bit = TARN_ACL_PERM_WRITE;
        break;
      case 'x':
        bit = TARN_ACL_PERM_EXECUTE;
        break;
      case 'o':
        bit = TARN_ACL_PERM_TAKE_OWNERSHIP;
        break;
      case '-':
        continue;
      default:
        return FAIL(TARN_ERR_ACL_MALFORMED);
    }
    if ((permission & bit) != 0) return FAIL(TARN_ERR_ACL_MALFORMED);
    permission |= bit;
  }
  memset(entry, 0, sizeof *entry);
  entry->permission = permission;
  return 0;
}

int TARNACLPermCheck(const char* path, uint32_t permission) {
  if (path == nullptr || (permission & ~kAllPermissions) != 0) return FAIL(TARN_ERR_INVALID);
  const int support = TARNACLIsSupport(path, -1, 1);
  if (support < 0) return -1;
  if (support == 0) return FAIL(TARN_ERR_ACL_UNSUPPORTED);
  struct stat status;
  if (stat(path, &status) != 0) return FAIL_ERRNO(path);

  int mode = 0;
  if (permission & TARN_ACL_PERM_READ) mode |= R_OK;
  if (permission & TARN_ACL_PERM_WRITE) mode |= W_OK;
  if (permission & TARN_ACL_PERM_EXECUTE) mode |= X_OK;
  // The kernel applies the ACL, the mask and the identity's capabilities.
  if (mode != 0 && faccessat(AT_FDCWD, path, mode, AT_EACCESS) != 0) {
    if (errno != EACCES && errno != EPERM) return FAIL_ERRNO(path);
    FAIL(TARN_ERR_ACCESS);
    return 0;
  }
  if ((permission & TARN_ACL_PERM_TAKE_OWNERSHIP) && status.st_uid != geteuid() && !HasEffectiveCapability(CAP_CHOWN)) {
    FAIL(TARN_ERR_ACCESS);
    return 0;
  }
  return 1;
}
