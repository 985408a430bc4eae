/*
 * Orders listed names, sizes and times, matches names against a filter and cuts one page out of a
 * total. ListsBefore compares by size or time where the order asks for it and falls back to
 * CompareListNames on a tie. Case is ignored for ASCII letters alone, and no state is kept between
 * calls.
 */
#include "ondel/list_order.h"

#include <algorithm>

namespace Ondel {

namespace {

int Sign(int compared) { return compared < 0 ? -1 : compared > 0 ? 1 : 0; }

// Works on unsigned bytes, so bytes from 0x80 up sort after ASCII instead of comparing as negative
// numbers where char is signed.
unsigned char Folded(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

int CompareTimes(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

}  // namespace

int CompareListNames(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = Folded(a[i]);
    const unsigned char y = Folded(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Names that differ only in case are told apart by their raw bytes, so 0 means identical: "File"
  // comes before "file".
  return Sign(a.compare(b));
}

bool ListNameMatches(std::string_view name, std::string_view filter) {
  if (filter.empty()) return true;
  if (filter.size() > name.size()) return false;
  const unsigned char first = Folded(filter[0]);
  // The bound keeps at + i inside name.
  for (size_t at = 0; at + filter.size() <= name.size(); ++at) {
    // The first byte alone rules out most places: only there is the rest compared.
    if (Folded(name[at]) != first) continue;
    size_t i = 1;
    while (i < filter.size() && Folded(name[at + i]) == Folded(filter[i])) ++i;
    if (i >= filter.size()) return true;
  }
  return false;
}

bool ListsBefore(const ListSortFacts& a, const ListSortFacts& b, const ListSortOrder& order) {
  if (order.foldersFirst && a.folder != b.folder) return a.folder;
  int c = 0;
  if (order.key == ListSortKey::kSize && a.size != b.size) c = a.size < b.size ? -1 : 1;
  if (order.key == ListSortKey::kMtime) c = CompareTimes(a.mtime, b.mtime);
  if (c == 0) c = CompareListNames(a.name, b.name);
  // Descending tests c > 0 rather than negating c < 0, so equal entries give false both ways, as
  // std::sort requires.
  return order.descending ? c > 0 : c < 0;
}

ListPage PageOf(size_t total, size_t offset, size_t limit) {
  ListPage page;
  // Clamping begin first keeps total - begin from wrapping. Of 10 entries, offset 8 with limit 5
  // gives 8 to 10, and offset 20 gives the empty page 10 to 10.
  page.begin = std::min(offset, total);
  page.end = page.begin + std::min(limit, total - page.begin);
  return page;
}

}  // namespace Ondel
