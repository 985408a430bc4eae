/*
 * Turns errno values into listing statuses and those into module errors, and packs name bytes into
 * blocks. Add records a name in its row as a place and a length, not a pointer. The bytes carry no
 * terminator, so a reader needs both.
 */
#include "ondel/listed_names.h"

#include "ondel/module_errors.h"

#include <cerrno>
#include <cstring>

namespace Ondel {

namespace {

const uint64_t kMostNameBytes = (uint64_t{1} << 12) - 1;
const uint64_t kPastLastPlace = uint64_t{1} << 40;

}  // namespace

int ErrorOfListedStatus(ListedStatusError error) {
  switch (error) {
    case kStatusRead:
      return 0;
    case kStatusRefused:
      return kErrorPermissionDenied;
    case kStatusGone:
      return kErrorNoSuchEntry;
    default:
      return kErrorFailed;
  }
}

ListedStatusError ListedStatusOfErrno(int err) {
  return err == EACCES || err == EPERM ? kStatusRefused : err == ENOENT ? kStatusGone : kStatusFailed;
}

bool ListedNames::Add(const char* name, size_t length, ListedRow* row) {
  if (length > kMostNameBytes) return false;
  // A name never straddles two blocks; the unused tail of the old one is skipped.
  if (blocks_.empty() || used_ + length > kBlock) {
    blocks_.emplace_back(new char[kBlock]);
    used_ = 0;
  }
  // Places count whole blocks: offset 10 in the third block is 2 * kBlock + 10.
  const uint64_t at = (blocks_.size() - 1) * kBlock + used_;
  if (at + length >= kPastLastPlace) return false;
  memcpy(blocks_.back().get() + used_, name, length);
  used_ += length;
  row->nameAt = at;
  row->nameLength = length;
  return true;
}

}  // namespace Ondel
