// What the platform knows about file systems, in one table: the statfs magic
// and the mount table's name of each file system, and our type for it. The
// remote, image and no-ACL classes sit beside it. A new file system is one
// row here (and one line in docs/filesystems.md).
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "fs_classes.h"
#include "tarn/error.h"
#include "tarn/fs.h"

namespace {

struct FileSystemRow {
  unsigned long magic;
  // The mount table's name; a name ending in "." stands for every name that
  // begins with it ("fuse." for "fuse.sshfs", "fuse.rclone", ...).
  const char* mountName;
  _tag_FSTYPE type;
};

// Magic numbers that <linux/magic.h> does not carry.
constexpr unsigned long kNtfsMagic = 0x5346544e;
constexpr unsigned long kZfsMagic = 0x2fc12fc1;
constexpr unsigned long kMqueueMagic = 0x19800202;
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;

const FileSystemRow kFileSystems[] = {
    {EXT4_SUPER_MAGIC, "ext4", TARN_FSTYPE_EXT},
    {EXT4_SUPER_MAGIC, "ext3", TARN_FSTYPE_EXT},
    {EXT4_SUPER_MAGIC, "ext2", TARN_FSTYPE_EXT},
    {XFS_SUPER_MAGIC, "xfs", TARN_FSTYPE_XFS},
    {BTRFS_SUPER_MAGIC, "btrfs", TARN_FSTYPE_BTRFS},
    {TMPFS_MAGIC, "tmpfs", TARN_FSTYPE_TMPFS},
    {TMPFS_MAGIC, "devtmpfs", TARN_FSTYPE_TMPFS},
    {OVERLAYFS_SUPER_MAGIC, "overlay", TARN_FSTYPE_OVERLAY},
    {kZfsMagic, "zfs", TARN_FSTYPE_ZFS},
    {F2FS_SUPER_MAGIC, "f2fs", TARN_FSTYPE_F2FS},
    {kNtfsMagic, "ntfs3", TARN_FSTYPE_NTFS},
    {kNtfsMagic, "ntfs", TARN_FSTYPE_NTFS},

    {MSDOS_SUPER_MAGIC, "vfat", TARN_FSTYPE_NO_ACL},
    {MSDOS_SUPER_MAGIC, "msdos", TARN_FSTYPE_NO_ACL},
    {EXFAT_SUPER_MAGIC, "exfat", TARN_FSTYPE_NO_ACL},
    {RAMFS_MAGIC, "ramfs", TARN_FSTYPE_NO_ACL},

    {NFS_SUPER_MAGIC, "nfs", TARN_FSTYPE_NFS},
    {NFS_SUPER_MAGIC, "nfs4", TARN_FSTYPE_NFS},
    {CIFS_SUPER_MAGIC, "cifs", TARN_FSTYPE_SMB},
    {SMB2_SUPER_MAGIC, "smb3", TARN_FSTYPE_SMB},
    {V9FS_MAGIC, "9p", TARN_FSTYPE_NETWORK},
    {CEPH_SUPER_MAGIC, "ceph", TARN_FSTYPE_NETWORK},
    {AFS_SUPER_MAGIC, "afs", TARN_FSTYPE_NETWORK},
    {AFS_FS_MAGIC, "afs", TARN_FSTYPE_NETWORK},
    {CODA_SUPER_MAGIC, "coda", TARN_FSTYPE_NETWORK},
    {FUSE_SUPER_MAGIC, "fuse", TARN_FSTYPE_FUSE},
    {FUSE_SUPER_MAGIC, "fuseblk", TARN_FSTYPE_FUSE},
    {FUSE_SUPER_MAGIC, "fuse.", TARN_FSTYPE_FUSE},
    {FUSE_SUPER_MAGIC, "fuseblk.", TARN_FSTYPE_FUSE},

    {ISOFS_SUPER_MAGIC, "iso9660", TARN_FSTYPE_ISO9660},
    {UDF_SUPER_MAGIC, "udf", TARN_FSTYPE_UDF},
    {SQUASHFS_MAGIC, "squashfs", TARN_FSTYPE_SQUASHFS},
    {EROFS_SUPER_MAGIC_V1, "erofs", TARN_FSTYPE_EROFS},

    {PROC_SUPER_MAGIC, "proc", TARN_FSTYPE_PSEUDO},
    {SYSFS_MAGIC, "sysfs", TARN_FSTYPE_PSEUDO},
    {CGROUP_SUPER_MAGIC, "cgroup", TARN_FSTYPE_PSEUDO},
    {CGROUP2_SUPER_MAGIC, "cgroup2", TARN_FSTYPE_PSEUDO},
    {DEVPTS_SUPER_MAGIC, "devpts", TARN_FSTYPE_PSEUDO},
    {DEBUGFS_MAGIC, "debugfs", TARN_FSTYPE_PSEUDO},
    {TRACEFS_MAGIC, "tracefs", TARN_FSTYPE_PSEUDO},
    {BPF_FS_MAGIC, "bpf", TARN_FSTYPE_PSEUDO},
    {BINFMTFS_MAGIC, "binfmt_misc", TARN_FSTYPE_PSEUDO},
    {HUGETLBFS_MAGIC, "hugetlbfs", TARN_FSTYPE_PSEUDO},
    {kMqueueMagic, "mqueue", TARN_FSTYPE_PSEUDO},
    {kConfigfsMagic, "configfs", TARN_FSTYPE_PSEUDO},
    {kFusectlMagic, "fusectl", TARN_FSTYPE_PSEUDO},
    {NSFS_MAGIC, "nsfs", TARN_FSTYPE_PSEUDO},
    {PIPEFS_MAGIC, "pipefs", TARN_FSTYPE_PSEUDO},
    {SOCKFS_MAGIC, "sockfs", TARN_FSTYPE_PSEUDO},
    {ANON_INODE_FS_MAGIC, "anon_inodefs", TARN_FSTYPE_PSEUDO},

    {EFIVARFS_MAGIC, "efivarfs", TARN_FSTYPE_SYSTEM},
    {PSTOREFS_MAGIC, "pstore", TARN_FSTYPE_SYSTEM},
    {SECURITYFS_MAGIC, "securityfs", TARN_FSTYPE_SYSTEM},
    {SELINUX_MAGIC, "selinuxfs", TARN_FSTYPE_SYSTEM},
    {SMACK_MAGIC, "smackfs", TARN_FSTYPE_SYSTEM},
};

// Network file systems and those a user-space daemon serves: either can
// stall or vanish under a walk.
const _tag_FSTYPE kRemoteTypes[] = {TARN_FSTYPE_NFS, TARN_FSTYPE_SMB, TARN_FSTYPE_NETWORK, TARN_FSTYPE_FUSE};
// Read-only by construction: nothing on them can be changed.
const _tag_FSTYPE kImageTypes[] = {TARN_FSTYPE_ISO9660, TARN_FSTYPE_UDF, TARN_FSTYPE_SQUASHFS, TARN_FSTYPE_EROFS};
const _tag_FSTYPE kNoACLTypes[] = {TARN_FSTYPE_NO_ACL};

template <typename List>
bool In(const List& list, int type) {
  return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

bool NameMatches(const char* rowName, const std::string& name) {
  const size_t length = strlen(rowName);
  if (length > 0 && rowName[length - 1] == '.') return name.size() > length && name.compare(0, length, rowName) == 0;
  return name == rowName;
}

}  // namespace

namespace {
int TypeOfMagic(const struct statfs& info) {
  // f_type is signed on some ABIs; magic numbers are 32-bit patterns.
  const unsigned long magic = static_cast<unsigned long>(info.f_type) & 0xffffffffUL;
  for (const FileSystemRow& row : kFileSystems) {
    if (row.magic == magic) return row.type;
  }
  return TARN_FSTYPE_UNKNOWN;
}
}  // namespace

int TARNGetFSType(const char* path, int flags) {
  if (path == nullptr || flags != 0) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  struct statfs info;
  if (statfs(path, &info) != 0) {
    TARN_ERROR_SET(TarnErrorFromErrno(errno));
    return -1;
  }
  return TypeOfMagic(info);
}

int TarnGetFSTypeOfFd(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) {
    const int err = errno;
    TARN_ERROR_SET(TarnErrorFromErrno(err));
    errno = err;
    return -1;
  }
  return TypeOfMagic(info);
}

int TarnFSTypeFromMountName(const std::string& name) {
  for (const FileSystemRow& row : kFileSystems) {
    if (NameMatches(row.mountName, name)) return row.type;
  }
  return TARN_FSTYPE_UNKNOWN;
}

int TARNFSIsRemoteFS(int type) { return In(kRemoteTypes, type) ? 1 : 0; }
int TARNFSIsImageFS(int type) { return In(kImageTypes, type) ? 1 : 0; }
bool TarnFSTypeHasNoACL(int type) { return In(kNoACLTypes, type); }
