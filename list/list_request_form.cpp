/*
 * Picks the longest root that holds a path and puts its request form in place of that root.
 */
#include "ondel/list_request_form.h"

namespace Ondel {

namespace {

bool Holds(const std::string& root, const std::string& path) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  // A root ends at a slash, so "/v/data" holds "/v/data/x" but not "/v/database".
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace

std::string RequestFormOfRealPath(const std::string& realPath, const std::vector<ListShareRoot>& roots) {
  const ListShareRoot* best = nullptr;
  for (const ListShareRoot& root : roots) {
    if (Holds(root.realRoot, realPath) && (best == nullptr || root.realRoot.size() > best->realRoot.size())) {
      best = &root;
    }
  }
  if (best == nullptr) return "";
  // The root "/" is itself the path's leading slash, so nothing is cut.
  std::string rest = realPath.substr(best->realRoot == "/" ? 0 : best->realRoot.size());
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return best->requestForm + (rest.empty() ? "" : "/" + rest);
}

}  // namespace Ondel
