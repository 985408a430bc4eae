// What a change could not do, entry by entry: the code of each entry it
// failed to change (or left for its other hard links), in the order it met
// them. The engine and the handler's own steps add to it; the handler
// turns it into its reply ("errItems") in one place. How many entries were
// changed, found right or skipped is the tally's (walk_tally.h), which is
// the one count of them.
#pragma once

#include <vector>

namespace Ondel {

class ChangeReport {
 public:
  void Failed(int code) { codes_.push_back(code); }
  bool AnyFailed() const { return !codes_.empty(); }
  // The codes in the order the entries were met.
  const std::vector<int>& FailedCodes() const { return codes_; }

 private:
  std::vector<int> codes_;
};

}  // namespace Ondel
