// What the micro-benchmarks share: timing a call, reporting the spread of
// the times, and a state folder of their own for the caller's tasks.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tarn/conf.h"
#include "tarn/task.h"
#include "tarn/users.h"

namespace tarnbench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One line: count, median, p90, p99 and mean of the times in microseconds.
inline void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  printf("%-34s n=%-6zu median %8.1f us  p90 %8.1f us  p99 %8.1f us  mean %8.1f us\n", what, us.size(), at(0.5),
         at(0.9), at(0.99), sum / static_cast<double>(us.size()));
}

// Points the platform at a configuration whose state folder is *folder/state
// (*folder made under the current folder from pattern when empty) and
// prepares the caller's task folder there. The caller's account name, or ""
// after saying on stderr what failed.
inline std::string PrepareState(std::string* folder, const char* pattern) {
  if (folder->empty()) {
    std::string name = pattern;
    if (mkdtemp(name.data()) == nullptr) {
      perror("mkdtemp");
      return "";
    }
    *folder = name;
  }
  const std::string config = *folder + "/tarn.conf";
  std::ofstream(config) << "[global]\nstate_dir = " << *folder << "/state\n";
  TarnConfSetPath(config);
  const std::string user = TarnProcessUserName();
  if (TarnTaskStorePrepare(user.c_str()) != 0) {
    fprintf(stderr, "cannot prepare the task folder\n");
    return "";
  }
  return user;
}

}  // namespace tarnbench
