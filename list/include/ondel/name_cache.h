// Owner and group names of one request's entries: each id is looked up in
// the name service once, however many entries share it.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace Ondel {

class NameCache {
 public:
  // "" when the name service knows no account or group of that id.
  const std::string& UserName(uid_t uid);
  const std::string& GroupName(gid_t gid);

 private:
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

}  // namespace Ondel
