// Access-control lists over POSIX ACLs. Every call answers for the calling
// process's identity: a handler calls them after its identity switch.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The owner an ACL records. On POSIX ACLs that is the file's owning user.
enum TarnACLOwnerKind {
  TARN_ACL_OWNER_USER = 1,
  TARN_ACL_OWNER_GROUP = 4,
};

struct TarnACLOwnerId {
  int32_t kind;  // TarnACLOwnerKind
  uint32_t id;   // uid or gid
};

// Permission bits of an ACL entry.
enum TarnACLPermission : uint32_t {
  TARN_ACL_PERM_READ = 0x1,
  TARN_ACL_PERM_WRITE = 0x2,
  TARN_ACL_PERM_EXECUTE = 0x4,
  TARN_ACL_PERM_TAKE_OWNERSHIP = 0x8,  // may become the owner ("o")
};

// One ACL entry. The module reads only the permission word at offset 8, so
// the layout is fixed.
struct TarnACLEntry {
  int32_t tag;  // 0 until an entry names a user or group
  uint32_t id;
  uint32_t permission;  // TarnACLPermission bits
  uint32_t flags;
  uint32_t reserved[3];
};
static_assert(sizeof(TarnACLEntry) == 28, "the ACL entry record is 28 bytes");
static_assert(offsetof(TarnACLEntry, permission) == 8, "the permission word sits at byte 8");

// Text forms that TARNACLAceFromStr reads.
enum TarnACLTextFormat {
  // Permission letters only: any of r, w, x, o, each at most once, with "-"
  // as a placeholder ("rw-", "o").
  TARN_ACL_TEXT_PERMISSIONS = 2,
};

// C linkage: a test double of one of these (tests/property/platform_doubles.h)
// whose signature drifts fails to compile instead of becoming an overload.
extern "C" {

// 1 when the file system holding path accepts POSIX ACLs, 0 when it does
// not, negative on failure. fd: an open descriptor to ask about instead of
// path, or -1; follow: 1 to follow a final symbolic link, 0 to ask about the
// link itself.
int TARNACLIsSupport(const char* path, int fd, int follow);

// 0 with the owner filled; negative on failure. On a file system without
// ACLs the reason is TARN_ERR_ACL_UNSUPPORTED.
int TARNACLOwnerIdGet(const char* path, TarnACLOwnerId* owner);

// Parses text of the given format into entry; negative when it cannot
// (TARN_ERR_ACL_MALFORMED) or the format is unknown (TARN_ERR_INVALID).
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

}  // extern "C"
