// The platform's record of a folder path, filled by the folder checks of a
// property change request. Holds copies of its strings and frees them with
// itself.
#pragma once

#include <string>

struct PathInfo {
  std::string requestPath;  // the folder as the request names it
  std::string realPath;     // the folder's real path, which the system opens
  std::string shareName;    // the share that holds the folder
};
