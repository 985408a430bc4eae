// File-system queries: which kind of file system holds a path, which mount
// holds it, and what a file takes on disk. docs/filesystems.md lists the file
// systems behind each type.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "tarn/os_contract.h"

// C linkage: a test double of one of these (tests/property/platform_doubles.h)
// whose signature drifts fails to compile instead of becoming an overload.
extern "C" {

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

}  // extern "C"

// The same lookup over a mount table's text, for an absolute, resolved path:
// the pure part of TARNFSIsInMountTable (tarn/os_contract.h).
int TarnMountTableLookup(const std::string& mountinfo, const std::string& path);

// The type named by a mount table's file-system field ("ext4", "nfs4",
// "fuse.sshfs"), or TARN_FSTYPE_UNKNOWN.
int TarnFSTypeFromMountName(const std::string& name);
