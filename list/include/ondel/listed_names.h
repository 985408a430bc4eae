// A folder's entries as a listing keeps them while it puts them in order:
// every name copied once into large blocks, and one row of eight bytes per
// entry that finds its name there. A folder of a million entries costs
// its names' bytes and eight more each, not a string object and its own
// allocation per name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace Ondel {

// One entry: where its name is, the type the folder read reported, and what
// reading its status found, when it was read.
struct ListedRow {
  uint64_t nameAt : 40;
  uint64_t nameLength : 12;
  uint64_t type : 4;         // DT_* as the folder reports it
  uint64_t statusRead : 1;   // its status was read (statusError says how it went)
  uint64_t folder : 1;       // a folder: by its status when read, else by type
  uint64_t statusError : 3;  // ListedStatusError
};
static_assert(sizeof(ListedRow) == 8, "a row is one machine word");

// Why an entry's status could not be read, in the row's three bits.
enum ListedStatusError : uint8_t { kStatusRead = 0, kStatusRefused, kStatusGone, kStatusFailed };
// The error number a reply gives for it (407, 1811, 401), or 0.
int ErrorOfListedStatus(ListedStatusError error);
// The row's form of errno from reading a status (or the folder itself).
ListedStatusError ListedStatusOfErrno(int err);

class ListedNames {
 public:
  // Copies name, and points row at the copy. False for a name longer than
  // a row can count (4,095 bytes) or past the last place a row can hold.
  bool Add(const char* name, size_t length, ListedRow* row);
  std::string_view NameOf(const ListedRow& row) const {
    return std::string_view(blocks_[row.nameAt / kBlock].get() + row.nameAt % kBlock, row.nameLength);
  }

 private:
  // A name never spans two blocks; what is left at a block's end is unused.
  static constexpr size_t kBlock = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes used in the last block
};

}  // namespace Ondel
