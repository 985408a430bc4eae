// The entries of an object's POSIX access and default ACLs, read and written
// through a handle (an O_PATH descriptor is enough), so that what a check
// resolved is what is read or changed. Every call answers for the calling
// process's identity.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <vector>

// Tags as the kernel stores them.
enum TarnAclTag : uint16_t {
  TARN_ACL_USER_OBJ = 0x01,
  TARN_ACL_USER = 0x02,
  TARN_ACL_GROUP_OBJ = 0x04,
  TARN_ACL_GROUP = 0x08,
  TARN_ACL_MASK = 0x10,
  TARN_ACL_OTHER = 0x20,
};

enum TarnAclKind { TARN_ACL_ACCESS = 0, TARN_ACL_DEFAULT = 1 };

struct TarnAclItem {
  uint16_t tag;   // TarnAclTag
  uint16_t perm;  // 4 read, 2 write, 1 execute
  uint32_t id;    // uid or gid for TARN_ACL_USER and TARN_ACL_GROUP, else 0
};

// Reads the ACL of kind of the object open at fd. An object without an
// access ACL of its own answers the three entries of its mode; one without a
// default ACL answers none. 0, or -1 with the platform error set:
// TARN_ERR_ACL_UNSUPPORTED on a file system without ACLs, TARN_ERR_ACL_MALFORMED
// for a stored ACL that does not parse, else the errno map.
int TarnAclReadAt(int fd, TarnAclKind kind, std::vector<TarnAclItem>* items);

// Writes the ACL of kind, whose entries must be in the kernel's order (by
// tag, then by id). The kernel sets the mode from an access ACL (the mask,
// when there is one, becomes the group bits) and keeps no ACL where the mode
// says it all. No entries for the default ACL removes it. 0, or -1 with the
// platform error set as for reading.
int TarnAclWriteAt(int fd, TarnAclKind kind, const std::vector<TarnAclItem>& items);

// The same for name beneath the folder open at dirFd (null: dirFd itself),
// a final link never followed: what the change engine's walk does to an
// entry by its name where nobody else may rename it.
int TarnAclReadAtName(int dirFd, const char* name, TarnAclKind kind, std::vector<TarnAclItem>* items);
int TarnAclWriteAtName(int dirFd, const char* name, TarnAclKind kind, const std::vector<TarnAclItem>& items);

// Reading by name with the object's mode known (a walk has just taken its
// status): an object without an access ACL answers the entries of mode
// without a status call of its own.
int TarnAclReadAtNameOfMode(int dirFd, const char* name, TarnAclKind kind, const mode_t* mode,
                            std::vector<TarnAclItem>* items);
