/*
 * Reads the log's size and rotation limits from the configuration, and decides for each sending
 * uid whether its next line may be written. Admit refills the uid's bucket for the time passed,
 * then charges the line's cost or counts a refusal. TakeSummary turns the counted refusals into
 * one line and clears them. Both must be given times from the same clock, and the maps have no
 * lock, so calls must not overlap.
 */
#include "xferlog_limits.h"

#include <cerrno>
#include <cstdlib>

#include "tarn/conf.h"

namespace {

const size_t kBytesPerToken = 512;
const size_t kUidsPerSummary = 16;

// An absent or empty key succeeds and leaves value alone, so the caller's default stands.
bool ReadNumber(const std::string& key, long long lowest, long long highest, long long* value, std::string* reason) {
  const std::string text = TarnConfGlobal().GetOr("global", key, "");
  if (text.empty()) return true;
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(text.c_str(), &end, 10);
  // errno catches overflow, end == text catches text without digits, and *end catches trailing
  // characters.
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < lowest || parsed > highest) {
    if (reason != nullptr) {
      *reason = key + " = " + text + ": not a number from " + std::to_string(lowest) + " to " + std::to_string(highest);
    }
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

bool TarnXferLogConfiguredLimits(TarnXferLogLimits* out, std::string* reason) {
  // Filled locally and copied out at the end, so a bad value leaves the caller's limits untouched.
  TarnXferLogLimits limits;
  long long keep = limits.keepFiles;
  if (!ReadNumber("xferlog_max_bytes", 0, 1LL << 50, &limits.maxFileBytes, reason) ||
      !ReadNumber("xferlog_keep", 0, 1000, &keep, reason)) {
    return false;
  }
  limits.keepFiles = static_cast<int>(keep);
  *out = limits;
  return true;
}

double TarnXferLineCost(size_t lineBytes) {
  // Rounds up: 512 bytes cost 1 token, 513 cost 2.
  return static_cast<double>(lineBytes == 0 ? 1 : (lineBytes + kBytesPerToken - 1) / kBytesPerToken);
}

bool TarnXferRateGate::Admit(uid_t uid, double now, double cost) {
  auto found = buckets_.find(uid);
  // A uid seen for the first time starts with a full bucket.
  if (found == buckets_.end()) found = buckets_.emplace(uid, Bucket{limits_.burst, now}).first;
  Bucket& bucket = found->second;
  // With the default limits an empty bucket is full again after 2 seconds (50000 / 25000), and
  // longer silence saves up nothing more.
  if (now > bucket.at) {
    bucket.tokens += (now - bucket.at) * limits_.tokensPerSecond;
    if (bucket.tokens > limits_.burst) bucket.tokens = limits_.burst;
    bucket.at = now;
  }
  if (bucket.tokens >= cost) {
    bucket.tokens -= cost;
    return true;
  }
  CountRefusal(uid, TarnXferRefusal::kOverRate);
  return false;
}

void TarnXferRateGate::CountRefusal(uid_t uid, TarnXferRefusal why) {
  Refused& refused = refused_[uid];
  if (why == TarnXferRefusal::kOverRate) {
    ++refused.overRate;
  } else {
    ++refused.malformed;
  }
}

std::string TarnXferRateGate::TakeSummary(double now) {
  // Runs even when nothing was refused, so the map does not keep every uid that ever sent.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double refilled = it->second.tokens + (now - it->second.at) * limits_.tokensPerSecond;
    it = refilled >= limits_.burst ? buckets_.erase(it) : std::next(it);
  }
  if (refused_.empty()) return "";
  std::string line = "tarn-xferlog: records refused in the last " + std::to_string(limits_.summarySeconds) + " s:";
  size_t listed = 0;
  for (const auto& entry : refused_) {
    // The count is compared before it is raised, so 16 uids are listed and the 17th entry ends the
    // list: with 20 refused uids the line closes with "and 4 more uids".
    if (listed++ == kUidsPerSummary) {
      line += " and " + std::to_string(refused_.size() - kUidsPerSummary) + " more uids;";
      break;
    }
    line += " uid " + std::to_string(entry.first) + " (" + std::to_string(entry.second.overRate) + " over the rate, " +
            std::to_string(entry.second.malformed) + " malformed or too long);";
  }
  // Each piece added above ends in a semicolon; this drops the last one.
  line.pop_back();
  refused_.clear();
  return line;
}
