/*
 * Compares entries and cuts pages without touching the file system. ListsBefore goes from folders
 * to the sort key, then the folded name, then the exact name, and stops at the first difference.
 */
#include "ondel/list_order.h"

#include <algorithm>
#include <string>

namespace Ondel {

namespace {

int Sign(int compared) { return compared < 0 ? -1 : compared > 0 ? 1 : 0; }

int CompareTimes(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

}  // namespace

std::string FoldedListName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

int CompareListNames(const std::string& a, const std::string& b) {
  const int folded = FoldedListName(a).compare(FoldedListName(b));
  return folded != 0 ? Sign(folded) : Sign(a.compare(b));
}

bool ListsBefore(const ListSortFacts& a, const ListSortFacts& b, const ListSortOrder& order) {
  if (order.foldersFirst && a.folder != b.folder) return a.folder;
  int c = 0;
  if (order.key == ListSortKey::kSize && a.size != b.size) c = a.size < b.size ? -1 : 1;
  if (order.key == ListSortKey::kMtime) c = CompareTimes(a.mtime, b.mtime);
  if (c == 0) c = Sign(a.folded->compare(*b.folded));
  if (c == 0) c = Sign(a.name->compare(*b.name));
  // Strict in both directions: equal facts answer false, as the standard sorting algorithms
  // require.
  return order.descending ? c > 0 : c < 0;
}

ListPage PageOf(size_t total, size_t offset, size_t limit) {
  ListPage page;
  page.begin = std::min(offset, total);
  // The limit is cut against what remains, so the sum cannot wrap: total 10, offset 8 and limit 5
  // give 8 to 10.
  page.end = page.begin + std::min(limit, total - page.begin);
  return page;
}

}  // namespace Ondel
