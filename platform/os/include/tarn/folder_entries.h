// A folder's entries read through its handle: the names in one pass, then
// the status or link target of one entry by its name under that handle, so
// nothing is resolved through a path string again and no link is followed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

struct TarnFolderEntry {
  std::string name;
  unsigned char type = 0;  // DT_* as the folder reports it; DT_UNKNOWN when it does not
};

// What the listing shows of an entry (handle_ops.h has the change engine's own).
struct TarnListedStatus {
  mode_t mode = 0;  // file type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  long long size = 0;       // bytes
  long long allocated = 0;  // bytes allocated on disk
  struct timespec mtime = {0, 0};
};

// A descriptor that reads the folder whose handle (O_PATH is enough) is
// folderHandle, or -1 with errno and QLIBCErrGet() set: 0x0300 when the
// caller may not read it, 0x0600 when it is gone or not a folder.
int TarnFolderOpenForReading(int folderHandle);

// Every entry of the folder read through folderFd, "." and ".." left out, in
// the order the file system gives. 0, or -1 with errno and the platform error.
int TarnFolderReadEntries(int folderFd, std::vector<TarnFolderEntry>* out);

// The same entries handed to visit one at a time, with nothing kept between
// them: name is valid only during the call (length bytes, NUL after them),
// type as in TarnFolderEntry. visit returns false to stop the read (then 0
// too). 0, or -1 with errno and the platform error.
int TarnFolderForEachEntry(int folderFd,
                           const std::function<bool(const char* name, size_t length, unsigned char type)>& visit);

// The status of the entry name of the folder: a link's own status, never its
// target's. 0, or -1 with errno and the platform error.
int TarnFolderEntryStatus(int folderFd, const std::string& name, TarnListedStatus* out);

// The target text of the link name of the folder. 0, or -1 with errno and
// the platform error.
int TarnFolderEntryLinkTarget(int folderFd, const std::string& name, std::string* out);

// Which POSIX ACLs the entry name of the folder keeps beyond its mode, as
// the listing marks them: kTarnAclMarkExtended (an access ACL with named
// entries or a mask) and kTarnAclMarkDefault (a folder's default ACL). Only
// whether the attributes are there is asked, not what they hold: two
// calls an entry, a link not followed. 0 where there are none, also on a
// file system without ACLs or when the entry cannot be asked.
constexpr int kTarnAclMarkExtended = 1;
constexpr int kTarnAclMarkDefault = 2;
int TarnFolderEntryAclMarks(int folderFd, const std::string& name);
