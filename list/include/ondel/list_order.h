// How a folder's entries are ordered and paged: pure decisions, kept apart
// from reading the folder so that they can be tested as tables of cases.
#pragma once

#include <time.h>

#include <cstddef>
#include <string_view>

namespace Ondel {

enum class ListSortKey { kName, kSize, kMtime };

struct ListSortOrder {
  ListSortKey key = ListSortKey::kName;
  bool descending = false;
  bool foldersFirst = false;
};

// What ordering needs to know of one entry.
struct ListSortFacts {
  std::string_view name;
  bool folder = false;
  long long size = 0;
  struct timespec mtime = {0, 0};
};

// Names compare with ASCII letters folded to lower case, then byte by byte,
// so "a" < "B" < "b" < "c" and no two different names are equal. Folded as
// they are compared: a listing keeps no folded copy of its names.
int CompareListNames(std::string_view a, std::string_view b);

// True when name holds filter, ASCII letters compared case-folded and every
// other byte as it is (so "é" matches only the same bytes). An empty filter
// matches every name.
bool ListNameMatches(std::string_view name, std::string_view filter);

// True when a comes before b. Folders first, when asked, holds in either
// direction; equal sizes or times fall back to the name, in the same direction.
bool ListsBefore(const ListSortFacts& a, const ListSortFacts& b, const ListSortOrder& order);

// The entries [begin, end) of a page: empty, at total, when offset is past
// the end or limit is 0.
struct ListPage {
  size_t begin = 0;
  size_t end = 0;
};
ListPage PageOf(size_t total, size_t offset, size_t limit);

}  // namespace Ondel
