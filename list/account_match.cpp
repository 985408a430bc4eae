/*
 * Ranks accounts against a typed text and cuts the matches to the best ones. MatchAccount ranks
 * one account; KeepBestAccounts then merges repeated names, orders by rank and name, and shortens
 * the list.
 */
#include "ondel/account_match.h"

#include <algorithm>
#include <unordered_map>

#include "ondel/list_order.h"

namespace Ondel {

namespace {

// Only ASCII letters change, so the bytes of UTF-8 characters stay whole, but accented letters
// match only in the same case.
std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// For "an", the name "Anna" starts with it and "joan" contains it. An empty text is a prefix of
// every name, so every account gets the first rank.
AccountMatchRank MatchAccount(const std::string& text, const std::string& name, const std::string& fullName) {
  const std::string wanted = Folded(text);
  const std::string foldedName = Folded(name);
  const std::string foldedFullName = Folded(fullName);
  if (foldedName.compare(0, wanted.size(), wanted) == 0) return kAccountNameStarts;
  if (!fullName.empty() && foldedFullName.compare(0, wanted.size(), wanted) == 0) return kAccountFullNameStarts;
  if (foldedName.find(wanted) != std::string::npos || foldedFullName.find(wanted) != std::string::npos) {
    return kAccountContains;
  }
  return kAccountNoMatch;
}

// Returns the number of distinct names before the cut, so a caller can tell that some were left
// out.
size_t KeepBestAccounts(std::vector<PickedAccount>* picked, size_t max) {
  // One record per name: the better ranked, or of two equal ones the name
  // service's first.
  std::vector<PickedAccount> unique;
  std::unordered_map<std::string, size_t> at;
  for (PickedAccount& account : *picked) {
    const auto found = at.find(account.name);
    if (found == at.end()) {
      // The name is copied as the key before the next line moves the account away.
      at.emplace(account.name, unique.size());
      unique.push_back(std::move(account));
    } else if (account.rank < unique[found->second].rank) {
      unique[found->second] = std::move(account);
    }
  }
  const size_t matched = unique.size();
  const auto before = [](const PickedAccount& a, const PickedAccount& b) {
    return a.rank != b.rank ? a.rank < b.rank : CompareListNames(a.name, b.name) < 0;
  };
  const size_t kept = std::min(max, unique.size());
  // Only the first kept records are put in order; the rest are dropped by the resize.
  std::partial_sort(unique.begin(), unique.begin() + static_cast<std::ptrdiff_t>(kept), unique.end(), before);
  unique.resize(kept);
  *picked = std::move(unique);
  return matched;
}

}  // namespace Ondel
