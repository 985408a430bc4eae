// How one entry's type and mode read in a reply.
#pragma once

#include <sys/types.h>

#include <string>

namespace Ondel {

// "file", "folder", "link" or "other" for the file-type bits of a mode.
const char* EntryTypeOfMode(mode_t mode);
// The same for a type as a folder read reports it (DT_*); "other" for
// DT_UNKNOWN too.
const char* EntryTypeOfDirentType(unsigned char type);

// The permission bits as four octal digits: "0755", "4711".
std::string OctalMode(mode_t mode);
// The nine letters of ls: "rwxr-xr-x", with s/S for set-user-id and
// set-group-id and t/T for the sticky bit (upper case: without execute).
std::string SymbolicMode(mode_t mode);

}  // namespace Ondel
