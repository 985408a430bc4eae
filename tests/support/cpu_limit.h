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
#include <fstream>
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

  // Runs start with this process in the group, so that what it starts (and
  // what that starts) begins there, held from its first instruction; this
  // process is back where it was when start returns. False, start not run:
  // no group.
  template <typename Start>
  bool StartHeld(Start start) {
    const std::string home = OwnGroup();
    if (home.empty() || !Hold(getpid())) return false;
    home_ = home;
    start();
    Release(getpid());
    return true;
  }
  // Moves process back to the group this one came from (after StartHeld).
  void Release(pid_t process) const { WriteFile(home_ + "/cgroup.procs", std::to_string(process)); }

 private:
  bool WriteKnob(const std::string& knob, const std::string& value) const {
    return WriteFile(dir_ + "/" + knob, value);
  }
  static bool WriteFile(const std::string& file, const std::string& value) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written;
  }

  // The folder of this process's own group: the cpu controller's (v1) or
  // the unified hierarchy's (v2), from /proc/self/cgroup.
  static std::string OwnGroup() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    const bool v1 = access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", F_OK) == 0;
    while (std::getline(groups, line)) {
      const size_t first = line.find(':');
      const size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      const std::string path = line.substr(second + 1);
      if (v1 && controllers.find(",cpu,") != std::string::npos) return "/sys/fs/cgroup/cpu" + path;
      if (!v1 && controllers == ",," && line.compare(0, 1, "0") == 0) return "/sys/fs/cgroup" + path;
    }
    return "";
  }

  std::string dir_;
  std::string home_;
  bool ok_ = false;
};

}  // namespace tarntest
