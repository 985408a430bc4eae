// File operations by handle, for walks and changes that must act on exactly
// what they reached: each takes an open folder (or object) and at most one
// name beneath it, and none follows a symbolic link. A null name means the
// object open at fd itself. Each answers 0 (or a descriptor) on success and
// -1 with errno on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {

// Owner, group, mode and where an object lies: its device and, when the
// kernel tells it, its mount (a bind mount of the same file system has the
// device of its source, but a mount of its own).
struct TarnEntryStatus {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // file type and permission bits
  dev_t device;
  uint64_t mountId;
  int hasMountId;      // 0 when the kernel gave no mount id; only devices compare then
  uint64_t inode = 0;  // with device, which object this is (the journal of a change keeps both)
  uint64_t links = 0;  // its hard links: names it has, perhaps in folders the walk never meets
};

// A folder to list, beneath dirFd (name null: the object open at dirFd, for
// instance an O_PATH handle, opened again for listing).
int TarnOpenFolderAt(int dirFd, const char* name);
// An O_PATH handle of name beneath dirFd; a link is opened as the link.
int TarnOpenEntryAt(int dirFd, const char* name);
int TarnStatusAt(int fd, const char* name, struct TarnEntryStatus* status);
int TarnChangeOwnerAt(int fd, const char* name, uid_t uid, gid_t gid);
// Refuses a link (EOPNOTSUPP): a link has no mode of its own to change.
int TarnChangeModeAt(int fd, const char* name, mode_t mode);

// 1 when the file system holding the object open at fd stores every mode
// bit as written, so that a mode change without set-id bits that succeeded
// needs no read-back: the kernel drops only a set-group-id bit on its own,
// while file systems with fixed or mapped modes (FAT, exFAT, NTFS, remote
// and user-space ones) may accept a mode and keep another. 0 otherwise, or
// when it cannot be told.
int TarnKeepsModesAsWritten(int fd);
// Closes count descriptors that the caller holds, contiguous runs of them
// in one system call each; the array is left sorted.
void TarnCloseHandles(int* fds, size_t count);

// Lets the process open as many handles as its hard limit allows, so the
// depth a walk can reach is bounded by the system, not by a soft default.
void TarnRaiseOpenFileLimit(void);
// Grows the process's descriptor table to hold at least count descriptors
// now (openFd: any open descriptor). Meant for a moment when one thread
// runs: once threads share the table, every growth waits for an RCU grace
// period (milliseconds on a busy machine), and threads that each hold many
// handles would grow it several times.
void TarnReserveDescriptors(int openFd, int count);
// The soft stack limit in bytes, 0 when unlimited or unknown.
unsigned long TarnStackLimit(void);

}  // extern "C"

// The entries of a folder, in the order the file system lists them, "." and
// ".." left out. Owns the folder's descriptor.
class TarnFolderReader {
 public:
  explicit TarnFolderReader(int folderFd);
  ~TarnFolderReader();
  TarnFolderReader(const TarnFolderReader&) = delete;
  TarnFolderReader& operator=(const TarnFolderReader&) = delete;

  // False when the listing could not be started (errno says why); the
  // descriptor is closed then too.
  bool ok() const { return dir_ != nullptr; }
  // The descriptor of the folder, for the *At calls on its entries.
  int fd() const { return fd_; }
  // The next name and whether the listing says it is a link; null at the
  // end (errno 0) or on failure (errno set).
  const char* Next(bool* isLink);

 private:
  void* dir_;
  int fd_;
};
