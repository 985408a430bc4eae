// Folder records and the path check: how a path of the request form
// ("/NAME/rest") becomes a real path, and how a real path is proven to lie
// inside its share.
#pragma once

#include <string>

#include "tarn/os_contract.h"

enum { TARN_CHECK_NO_HIDDEN = 32 };  // refuse paths through hidden metadata folders

// The resolution of DornCheckPath, keeping the result: an O_PATH descriptor of the path
// (or of the target of a final link, with followLink), or -1 with the reason
// in QLIBCErrGet() and errno. For changing an item exactly where it was checked.
int TarnOpenBeneathShare(const char* path, bool followLink, int flags);
