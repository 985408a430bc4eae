// A CPU group (cgroup v1 "cpu", or v2 with the cpu controller) holding a
// process to a share of one processor, so that a background task a test
// means to stop is still running when the stop comes, however fast the
// machine. Removed when it goes, once what it held has ended (within 3 s).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarntest {

class CpuLimit {
 public:
  // percent of one processor for whatever Hold() puts in the group.
  CpuLimit(const std::string& name, int percent) {
    const bool v1 = access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", F_OK) == 0;
    dir_ = (v1 ? "/sys/fs/cgroup/cpu/" : "/sys/fs/cgroup/") + name;
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return;
    const std::string quota = std::to_string(percent * 1000);
    ok_ = v1 ? WriteKnob("cpu.cfs_quota_us", quota) : WriteKnob("cpu.max", quota + " 100000");
  }
  ~CpuLimit() {
    // What it held may still be on its way out for a moment (busy until then).
    for (int i = 0; i < 300 && rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) usleep(10000);
  }
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;

  // Moves pid, all its threads, into the group.
  bool Hold(pid_t pid) const { return ok_ && WriteKnob("cgroup.procs", std::to_string(pid)); }

 private:
  bool WriteKnob(const std::string& knob, const std::string& value) const {
    const int fd = open((dir_ + "/" + knob).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written;
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace tarntest
