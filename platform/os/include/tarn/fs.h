// File-system queries: which kind of file system holds a path, which mount
// holds it, and what a file takes on disk. docs/filesystems.md lists the file
// systems behind each type.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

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

// C linkage: a test double of one of these (tests/property/platform_doubles.h)
// whose signature drifts fails to compile instead of becoming an overload.
extern "C" {

// The type of the file system holding path (links followed), or a negative
// number with the reason in QLIBCErrGet(). flags is reserved and must be 0.
int TARNGetFSType(const char* path, int flags);

// The type of the file system holding the object open at fd, or a negative
// number with the reason in QLIBCErrGet() and errno. For walks that reach
// folders by handle and must not look them up by path again.
int TarnGetFSTypeOfFd(int fd);

// 1 when the block device is a rotational disk (from its queue's
// "rotational" in /sys/dev/block/MAJOR:MINOR, a partition's from the disk
// that holds it), 0 when it is not, -1 when the kernel does not say (no
// block device: tmpfs, network and other virtual file systems).
int TarnDeviceIsRotational(dev_t device);

// The processors this process may run on.
unsigned int TarnUsableProcessors(void);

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

// The same lookup over a mount table's text, for an absolute, resolved path:
// the pure part of TARNFSIsInMountTable.
int TarnMountTableLookup(const std::string& mountinfo, const std::string& path);

// The type named by a mount table's file-system field ("ext4", "nfs4",
// "fuse.sshfs"), or TARN_FSTYPE_UNKNOWN.
int TarnFSTypeFromMountName(const std::string& name);

// The bytes a regular file has allocated on disk (what compression, holes
// and preallocation leave), links followed. Negative on failure; a path that
// is not a regular file is TARN_ERR_NO_COMPRESSED_SIZE.
int TARNFSGetComprSize(const char* path, uint64_t* size);
