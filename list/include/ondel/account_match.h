// Which accounts a picker offers for a typed text, and in which order: pure
// decisions, tested as tables of cases.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Ondel {

// Lower ranks come first. ASCII letters match either case; other bytes
// match only themselves.
enum AccountMatchRank {
  kAccountNoMatch = 0,
  kAccountNameStarts = 1,      // the name starts with the text (every account, for an empty text)
  kAccountFullNameStarts = 2,  // the full name starts with it
  kAccountContains = 3,        // either contains it
};

AccountMatchRank MatchAccount(const std::string& text, const std::string& name, const std::string& fullName);

struct PickedAccount {
  std::string name;
  std::string fullName;
  unsigned long id = 0;
  AccountMatchRank rank = kAccountNoMatch;
};

// Orders picked by rank, then by name (as folder names compare), keeps the
// first record of each name (a name two sources list) and at most max of
// them. Answers how many different names matched before the cut.
size_t KeepBestAccounts(std::vector<PickedAccount>* picked, size_t max);

}  // namespace Ondel
