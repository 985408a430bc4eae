// A small in-memory mount for one test (needs root), detached when it goes.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace tarntest {

class ScratchMount {
 public:
  // type: "tmpfs" (with ACLs) or "ramfs" (without); where is made if missing.
  ScratchMount(const std::string& where, const char* type) : where_(where) {
    mkdir(where.c_str(), 0755);
    mounted_ = mount("none", where.c_str(), type, 0, "mode=0755") == 0;
  }
  ~ScratchMount() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

}  // namespace tarntest
