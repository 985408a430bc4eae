// The property handlers' shared vocabulary of failures: which file systems
// may be worked on, and the web-API number for a failed file operation or
// ACL call. None of it logs: the callers decide what is worth a line.
#include <cerrno>

#include "ondel/module_errors.h"
#include "ondel/property_base.h"
#include "tarn/acl.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"

namespace Ondel {

namespace {

// A mount whose far end failed reads as one of these; on a local disk they
// mean the file is gone or broken.
bool IsMountTestErrno(int err) {
  switch (err) {
    case ENOENT:
    case EIO:
    case ENXIO:
    case EPROTONOSUPPORT:
    case EHOSTDOWN:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

int MountTestCode(const char* path) {
  const int mountType = TARNFSIsInMountTable(path);
  if (mountType == -1) return kErrorFailed;
  if (TARNFSIsRemoteFS(mountType) == 1)
    return mountType == TARN_FSTYPE_FUSE ? kErrorUserMountSilent : kErrorRemoteSilent;
  return kErrorFailed;
}

// The platform's map, but for what depends on the mount the path lies on.
int FileErrorCode(int err, const char* path) {
  return IsMountTestErrno(err) ? MountTestCode(path) : DornParseErrnoToError(err, path, "change");
}

}  // namespace

int ACLErrorCode(int platformError, const std::string& path) {
  switch (platformError) {
    case TARN_ERR_ACCESS:
      return kErrorPermissionDenied;
    case TARN_ERR_NOT_FOUND:
      return kErrorNoSuchPathPart;
    case TARN_ERR_ACL_MALFORMED:
    case TARN_ERR_ACL_FULL:
      return kErrorAcl;
    case TARN_ERR_REMOTE:
      // Only the mount's type decides here; no remote test is made.
      return TARNFSIsInMountTable(path.c_str()) == TARN_FSTYPE_FUSE ? kErrorUserMountSilent : kErrorRemoteSilent;
    case TARN_ERR_ACL_NO_PRINCIPAL:
      return kErrorAclNoPrincipal;
    case TARN_ERR_READ_ONLY_FS:
      return kErrorReadOnlyFs;
    case TARN_ERR_ACL_UNSUPPORTED:
      return kErrorFsWithoutAcl;
    default:
      return kErrorFailed;
  }
}

bool OndelPropertyBase::CheckFsType(_tag_FSTYPE type, const std::string& path, bool aclTest) {
  // The platform is asked even for a type known to lack ACLs; for that type
  // its answer does not count.
  if (aclTest && (TARNACLIsSupport(path.c_str(), -1, 1) == 0 || type == TARN_FSTYPE_NO_ACL)) {
    SetError(kErrorFsWithoutAcl);
    return false;
  }
  if (type == TARN_FSTYPE_UNKNOWN || type == TARN_FSTYPE_PSEUDO || type == TARN_FSTYPE_SYSTEM) {
    SetError(kErrorFsTypeRefused);
    return false;
  }
  if (TARNFSIsRemoteFS(type) == 1) {
    SetError(kErrorRemoteFs);
    return false;
  }
  if (TARNFSIsImageFS(type) == 1) {
    SetError(kErrorReadOnlyFs);
    return false;
  }
  return true;
}

int OndelPropertyBase::ErrorCodeOf(const char* path, int err) const { return FileErrorCode(err, path); }

void OndelPropertyBase::TARNACLSetErrorHdl() {
  const std::string path = Request()->GetParam("file", "").asString();
  const int platformError = QLIBCErrGet();
  SetError(ACLErrorCode(platformError, path));
}

}  // namespace Ondel
