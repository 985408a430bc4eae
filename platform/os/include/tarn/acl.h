// Access-control lists over POSIX ACLs. Every call answers for the calling
// process's identity: a handler calls them after its identity switch.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "tarn/os_contract.h"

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
