// What the modules call of the operating-system wing under the names their
// contract fixes: these names and signatures are kept as they are, whatever
// the project's own style (Tarn and upper camel case, in the wing's other
// headers). Everything else of the wing is named in that style, so a name of
// another form is declared here and nowhere else.
//
// The records these calls fill and that are the project's own (shares,
// accounts, ACL entries) are declared in tarn/share.h, tarn/accounts.h and
// tarn/acl.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

struct TarnShare;
struct TarnUser;
struct TarnGroup;
struct TarnACLOwnerId;
struct TarnACLEntry;
class TarnIni;

// ---- Identity, umask and the library's error number

// Sets the umask that handlers work under (022) and returns the one before,
// for DornLibRestoreUmask.
unsigned int DornLibUmask(void);
void DornLibRestoreUmask(unsigned int saved);

// Switches the process's user and group identity to user for the rest of its
// life. As root: the user's supplementary groups, real, effective and saved
// group and user ids, no new privileges; an administrator keeps only
// CAP_CHOWN, CAP_FOWNER, CAP_FSETID and CAP_DAC_READ_SEARCH, everyone else no
// capability.
// A switch to the identity the process already has succeeds; a process that
// is not root can switch to nobody else. The session id names the session
// for the caller's logs only. Negative on failure, with the reason in
// DornLibGetErr(), QLIBCErrGet() and errno.
int DornLibUGIDSet(const char* sessionId, const char* user);

// The web-API error number of the last failure of this library.
int DornLibGetErr(void);

// The web-API error number for an errno value of a failed file operation.
// path and operation name what failed; they do not change the number.
int DornParseErrnoToError(int err, const char* path, const char* operation);

// ---- The platform's error state (TarnPlatformError, tarn/error.h)

int QLIBCErrGet(void);
const char* QLIBCErrorGetFile(void);
int QLIBCErrorGetLine(void);

// ---- Configuration

// Reader of the "global" section.
class TarnConf {
 public:
  TarnConf();
  // The configured value of key, or fallback when it is not set.
  const char* Info(const char* key, const char* fallback) const;

 private:
  const TarnIni& ini_;
};

// ---- Accounts

// Negative, with 0x0600 in QLIBCErrGet(), when no account of that name can be
// loaded; *record stays null then. The free calls accept null.
int TARNUserGet(const char* name, TarnUser** record);
void TARNUserFree(TarnUser* record);
int TARNGroupGet(const char* name, TarnGroup** record);
void TARNGroupFree(TarnGroup* record);

// The user id of the session's login user; (uid_t)-1 when there is none.
uid_t TarnCgiUIDGet(const char* sessionId, const char* user);

// C linkage: a test double of one of these (tests/property/platform_doubles.h)
// whose signature drifts fails to compile instead of becoming an overload.
extern "C" {

// A user's real name: the full-name part of the GECOS field (up to the first
// comma), else the account name. A group's real name is its name: NSS keeps
// no other. Both write a terminated name within size bytes and are negative
// when NSS knows no such account or group, or the name does not fit.
int QLIBUserRealNameGet(const char* account, char* name, size_t size);
int QLIBGroupRealNameGet(const char* group, char* name, size_t size);

// ---- Access-control lists: every call answers for the calling process's
// identity, so a handler calls them after its identity switch.

// 1 when the file system holding path accepts POSIX ACLs, 0 when it does
// not, negative on failure. fd: an open descriptor to ask about instead of
// path, or -1; follow: 1 to follow a final symbolic link, 0 to ask about the
// link itself.
int TARNACLIsSupport(const char* path, int fd, int follow);

// 0 with the owner filled; negative on failure. On a file system without
// ACLs the reason is TARN_ERR_ACL_UNSUPPORTED.
int TARNACLOwnerIdGet(const char* path, TarnACLOwnerId* owner);

// Parses text of the given format (TarnACLTextFormat) into entry; negative
// when it cannot (TARN_ERR_ACL_MALFORMED) or the format is unknown
// (TARN_ERR_INVALID).
int TARNACLAceFromStr(int format, const char* text, TarnACLEntry* entry);

// Whether the calling identity holds every permission bit on path: 1 yes,
// 0 no (the platform error is then TARN_ERR_ACCESS), negative when the check
// cannot be made (TARN_ERR_ACL_UNSUPPORTED on a file system without ACLs).
// Read, write and execute are what the kernel grants through the ACL; take
// ownership is held by the owner and by an identity that may change owners
// (CAP_CHOWN, which the identity switch leaves to administrators).
int TARNACLPermCheck(const char* path, uint32_t permission);

// The account or group name of an id, terminated, within size bytes;
// negative when NSS knows none or it does not fit.
int TARNACLUserNameGetByUid(uid_t uid, char* name, size_t size);
int TARNACLGroupNameGetByGid(gid_t gid, char* name, size_t size);

// ---- File systems

// The type of the file system holding path (links followed), or a negative
// number with the reason in QLIBCErrGet(). flags is reserved and must be 0.
int TARNGetFSType(const char* path, int flags);

// 1 for a remote (network or user-space) type, 0 for any other value.
int TARNFSIsRemoteFS(int type);
// 1 for a read-only image type, 0 for any other value.
int TARNFSIsImageFS(int type);

// The type of the mount that holds path, found in /proc/self/mountinfo by
// the longest mount point that is a prefix of the path (whole components;
// a relative path counts from the working folder, and as much of it as
// exists is resolved first). -1 when no mount holds it or the table cannot
// be read.
int TARNFSIsInMountTable(const char* path);

}  // extern "C"

// The platform's file-system types. Numbers are stable: they cross the
// module boundary and the module compares some of them by value. The fixed
// underlying type makes any int a caller holds a value of the type.
enum _tag_FSTYPE : int {
  TARN_FSTYPE_UNKNOWN = 0,  // a magic number this table does not know
  TARN_FSTYPE_EXT = 1,      // ext2, ext3, ext4
  TARN_FSTYPE_XFS = 2,
  TARN_FSTYPE_BTRFS = 3,
  TARN_FSTYPE_TMPFS = 4,      // tmpfs (and devtmpfs, which shares its magic)
  TARN_FSTYPE_PSEUDO = 5,     // kernel interfaces: proc, sysfs, cgroup, devpts, debugfs, ...
  TARN_FSTYPE_NFS = 6,        // remote
  TARN_FSTYPE_SMB = 7,        // remote: cifs, smb3
  TARN_FSTYPE_NETWORK = 8,    // remote: other network file systems (9p, ceph, afs, coda)
  TARN_FSTYPE_ISO9660 = 9,    // image
  TARN_FSTYPE_UDF = 10,       // image
  TARN_FSTYPE_SQUASHFS = 11,  // image
  TARN_FSTYPE_NO_ACL = 12,    // local file systems without POSIX ACLs: vfat, exfat, ramfs
  TARN_FSTYPE_EROFS = 13,     // image
  TARN_FSTYPE_FUSE = 14,      // remote: mounts served by a user-space daemon (fuse, fuseblk, fuse.*)
  TARN_FSTYPE_OVERLAY = 15,
  TARN_FSTYPE_ZFS = 16,
  TARN_FSTYPE_F2FS = 17,
  TARN_FSTYPE_SYSTEM = 18,  // machine state: efivarfs, pstore, securityfs, selinuxfs, smackfs
  TARN_FSTYPE_NTFS = 19,    // the kernel's ntfs and ntfs3 drivers
};

// The bytes a regular file has allocated on disk (what compression, holes
// and preallocation leave), links followed. Negative on failure; a path that
// is not a regular file is TARN_ERR_NO_COMPRESSED_SIZE.
int TARNFSGetComprSize(const char* path, uint64_t* size);

// ---- The extended file status: what lstat tells, plus the names of the
// owner and the group, in one plain record that callers may clear with
// memset and copy by value. Its flags: tarn/file_stat.h.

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

// Clears *status to zero, then fills it for path. 0 on success; negative on
// failure with errno kept from the failed call and the platform error set
// (an unknown flag bit or a null argument is TARN_ERR_INVALID, EINVAL).
// A missing name is not a failure.
int QLIBCFileLStat(const char* path, int flags, TARNSTAT* status);

// ---- Folder records and the path check

// A folder as the file manager knows it. The seven strings, in order:
struct PathInfo {
  std::string requestPath;   // 1: the folder in the request's form, "/NAME/rest" without trailing "/"
  std::string shareRoot;     // 2: the share in the request's form, "/NAME"
  std::string realPath;      // 3: the folder's real path, which the operating system opens
  std::string shareName;     // 4: the share's name ("home" for the user's own home folder)
  std::string realRoot;      // 5: the share's real root
  std::string relativePath;  // 6: the folder below the share's root, "" for the root itself
  std::string kind;          // 7: "share", "home" or "vshare"
};

class PathInfoFactory {
 public:
  // Fills info for folder and returns nonzero. 0 on failure, with the reason
  // in QLIBCErrGet(): 0x0600 no such share or folder, 0x0300 a path that
  // leaves its share, 0x1000 not of the request form.
  static int create(const char* user, const std::string& folder, PathInfo& info);
};

// Nonzero when shareName names the requesting user's own home folder.
int IsDirUserHome(const char* shareName, const char* user);

// Nonzero for the names of the platform's hidden metadata folders.
int TARNEAIsHiddenDir(const char* name);

// 0 when the real path lies inside a share: it is resolved beneath the
// share's real root with no "..", no escape through a symbolic link, no
// crossing into another mount. A final symbolic link is followed when
// followLink is true, and must then end inside the same share too. Nonzero
// when refused, with 0x0600 (missing) or 0x0300 (outside its share, hidden
// folder, no permission) in QLIBCErrGet(). resolved, when not null, receives
// the share's real root.
int DornCheckPath(const char* path, bool followLink, int flags, std::string* resolved, bool local, bool isVirtual,
                  const char* user);

// ---- Shares

// The share named name ("homes" for the home-folder root). Negative, with
// 0x0600 in QLIBCErrGet(), when there is none. Free with TARNShareFree.
int TARNShareGet(const char* name, TarnShare** share);
void TARNShareFree(TarnShare* share);

// Negative on a null record; otherwise *value is 1 or 0.
int QLIBShareIsEncryptedGet(const TarnShare* share, int* value);
int QLIBShareIsReadOnlyGet(const TarnShare* share, int* value);
int QLIBShareACLStatusGet(const TarnShare* share, int* value);

// Privilege of user in the share that holds folder (request form, "/NAME/...").
// 0 with *level 2 (read-write), 1 (read-only) or 0 (none) and *flags; the
// bit of value 2 in *flags (TARN_PRIVILEGE_DENIED, tarn/share.h) says the
// deny list named the user. Nonzero on
// failure, with 408 (no such share) or 406 (no such user) in DornLibGetErr().
int DornLibGetPrivilege(const char* folder, const char* user, const char* sessionId, int* level, int* flags);

// ---- The virtual file-system layer

// Nonzero when folder (request form) lies in a virtual share.
int DornLibIsVFSSharePath(const char* folder);

namespace TARNVFS {
// Sets the layer up for the process, acting for uid. 0 on success.
int InitGlobal(uid_t uid, bool reload);
bool IsReady();

namespace Utils {
// The base address of the virtual share holding folder. 0 on success.
int GetBaseURI(const char* folder, std::string& base, bool withShare);
}  // namespace Utils
}  // namespace TARNVFS

// Converts tail ("/" and one percent-encoded name) into the name under the
// folder's real path ("/" and the decoded name). Refuses, with -1 and an
// empty out, a name that decodes to something with "/" or NUL, to "." or
// to "..", and malformed escapes.
int DornLibVFSConvBack(std::string& out, const char* tail, const char* base, uid_t uid);

// ---- Processes and change notification

// fork(), then in the child what flags ask for. Negative on failure, 0 in the
// child, the child's process id in the parent. The "set" request passes
// TARN_FORK_NEW_SESSION | TARN_FORK_DETACH (5): its child must hold no
// descriptor of the client connection, or the client would wait for it.
int QLIBCProcForkEx(int flags);

// event and kind are passed on to the listener; the result is 0 when the
// datagram was handed to the kernel or nobody listens, -1 when it was dropped.
int QLIBTarnNotify(const char* path, int event, int kind);

// ---- Text

// Splits text at every occurrence of separator. Two separators in a row give
// an empty part; an empty text gives one empty part. out is replaced.
void StringExplode(std::vector<std::string>& out, const std::string& text, const char* separator);
