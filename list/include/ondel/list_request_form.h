// The request form ("/NAME/rest") of a real path, so that a folder given by
// its real path goes through exactly the checks of one given by its share.
#pragma once

#include <string>
#include <vector>

namespace Ondel {

struct ListShareRoot {
  std::string requestForm;  // "/NAME", or "/home" for the user's own home folder
  std::string realRoot;     // without a trailing "/"
};

// The request form of realPath in the root that holds it (the longest one
// when roots nest), or "" when it lies in none. The rest is kept as given:
// the path check that follows refuses "..".
std::string RequestFormOfRealPath(const std::string& realPath, const std::vector<ListShareRoot>& roots);

}  // namespace Ondel
