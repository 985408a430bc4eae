// One entry of a share, named as the browsing module names folders ("path",
// the request form "/NAME/rest", or "real_path"), resolved beneath its share
// for the login user and held by a handle, so that what was checked is what
// is read or changed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tarn/owned_fd.h"
#include "tarn/path.h"
#include "tarn/webapi.h"

namespace Ondel {

struct AclEntryHandle {
  PathInfo info;       // the entry's record (realPath: the entry itself)
  TarnOwnedFd handle;  // O_PATH, a final link not followed
  struct stat status {};
};

// 0, or the error number: 1811 no such share or entry, 402 not usable (not
// of the request form, in no share, a virtual share), 407 refused (no
// privilege, read-only when forWriting, a path that leaves its share, a
// hidden folder), 406 no such user, 446 the share is locked, 476 a symbolic
// link, 401 any other failure.
int OpenAclEntry(TARN::APIRequest& request, bool forWriting, AclEntryHandle* entry);

// The same for the entry at path (the request form), whatever the request's
// parameters: what an undo reaches a change's share by.
int OpenAclEntryAt(TARN::APIRequest& request, std::string path, bool forWriting, AclEntryHandle* entry);

}  // namespace Ondel
