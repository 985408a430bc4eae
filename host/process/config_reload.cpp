/*
 * A reload asked for while replaced acceptors still run stays pending until every one of them has
 * ended. Their process descriptors become readable at that point, which is how they are found.
 */
#include "config_reload.h"

#include <algorithm>

#include "net.h"
#include "supervise.h"
#include "tarn/conf.h"
#include "tarn/share.h"

namespace {
const int kDrainLookMs = 200;
}  // namespace

bool ReloadHostConfig(std::string* reason) {
  // The roots are repinned only after the file was read, so a failed read leaves them as they
  // were.
  if (!TarnConfReload(reason)) return false;
  TarnShareRepinRoots();
  return true;
}

ReloadDrain::~ReloadDrain() {
  for (const Replaced& replaced : draining_) TarnNetClose(replaced.handle);
}

bool ReloadDrain::Due() {
  // Requests made while draining merge into one reload.
  if (!pending_ || !draining_.empty()) return false;
  pending_ = false;
  return true;
}

void ReloadDrain::Drain(int handle, int column) { draining_.push_back({handle, column}); }

std::vector<int> ReloadDrain::Drained() {
  std::vector<int> columns;
  if (draining_.empty()) return columns;
  // At most as many as there are acceptors, which fit one wait.
  int fds[kTarnWaitReadableMax];
  bool readable[kTarnWaitReadableMax];
  const int count = static_cast<int>(std::min<size_t>(draining_.size(), kTarnWaitReadableMax));
  for (int i = 0; i < count; ++i) fds[i] = draining_[static_cast<size_t>(i)].handle;
  // Timeout 0 only looks; on failure the handles stay for the next look.
  if (TarnWaitReadable(fds, readable, count, 0) <= 0) return columns;
  std::vector<Replaced> running;
  for (size_t i = 0; i < draining_.size(); ++i) {
    if (i < static_cast<size_t>(count) && readable[i]) {
      TarnNetClose(draining_[i].handle);
      columns.push_back(draining_[i].column);
    } else {
      running.push_back(draining_[i]);
    }
  }
  draining_.swap(running);
  return columns;
}

int ReloadDrain::WaitMs(int waitMs) const {
  if (draining_.empty()) return waitMs;
  // With acceptors draining, -1 and 5000 both become 200, while 50 stays 50.
  return waitMs < 0 || waitMs > kDrainLookMs ? kDrainLookMs : waitMs;
}
