// Whether a device seeks, and how many processors a process may use: what
// decides how many workers a walk of a tree starts.
#include <sched.h>
#include <stdio.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "tarn/fs.h"

namespace {

// The first character of a sysfs flag file, or 0 when it cannot be read.
char FlagOf(const std::string& path) {
  std::ifstream in(path);
  char flag = 0;
  if (!(in >> flag)) return 0;
  return flag;
}

}  // namespace

int TarnDeviceIsRotational(dev_t device) {
  if (major(device) == 0) return -1;  // an anonymous device: no disk to ask
  const std::string base = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // A whole disk (or a mapped device) has a queue of its own; a partition's
  // folder lies inside its disk's.
  char flag = FlagOf(base + "/queue/rotational");
  if (flag == 0) flag = FlagOf(base + "/../queue/rotational");
  if (flag == '1') return 1;
  if (flag == '0') return 0;
  return -1;
}

unsigned int TarnUsableProcessors(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned int>(count) : 1u;
}
