// How much of the transfer log one sender may fill: a token bucket per
// sending uid, and the tally of refused records that the receiver reports
// in one line per interval instead of one line per refusal (which would
// only move a flood into the system log).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

struct TarnXferLogLimits {
  // Tokens a uid earns per second, and the most it can save up. A real
  // "set" of thousands of plain files sends about 12,000 records a second
  // (measured, docs/xferlog.md); these leave twice that and more.
  double tokensPerSecond = 25000;
  double burst = 50000;
  // How often refusals are summed up in one system-log line.
  int summarySeconds = 60;
  // The log is rotated when a line would take it past this size (0: never
  // here, for an outside rotation with SIGHUP), keeping this many old files
  // (xfer.log.1 the newest; 0 drops the full log).
  long long maxFileBytes = 64LL << 20;
  int keepFiles = 4;
};

// tarn.conf's xferlog_max_bytes and xferlog_keep over the defaults above;
// false with the reason when a value is not a number in range.
bool TarnXferLogConfiguredLimits(TarnXferLogLimits* out, std::string* reason);

// Tokens one line of the log costs: one per started 512 bytes, so an
// ordinary record costs one and a record of long escaped names cannot buy
// many times the room for the same price.
double TarnXferLineCost(size_t lineBytes);

enum class TarnXferRefusal { kOverRate, kMalformed };

class TarnXferRateGate {
 public:
  explicit TarnXferRateGate(const TarnXferLogLimits& limits) : limits_(limits) {}

  // True when uid may write a line of that cost now (seconds on a
  // monotonic clock); false counts the record as refused over the rate.
  bool Admit(uid_t uid, double now, double cost);
  void CountRefusal(uid_t uid, TarnXferRefusal why);
  // "" when nothing was refused since the last call; else one line naming
  // the uids with their refused records (the first 16, then how many more),
  // and the tally starts again. Buckets
  // that have filled up again are forgotten (they equal a fresh one).
  std::string TakeSummary(double now);

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  struct Refused {
    unsigned long long overRate = 0;
    unsigned long long malformed = 0;
  };
  TarnXferLogLimits limits_;
  std::map<uid_t, Bucket> buckets_;
  std::map<uid_t, Refused> refused_;
};
