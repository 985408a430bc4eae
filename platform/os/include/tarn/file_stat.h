// The flags of the platform's extended file status; the record itself
// (TARNSTAT) and its call (QLIBCFileLStat) are in tarn/os_contract.h.
#pragma once

#include "tarn/os_contract.h"

// Flag bits of QLIBCFileLStat. The search-result update passes 9: names,
// and the status of a link itself.
enum {
  TARN_FSTAT_NAMES = 0x1,     // look up the owner and group names
  TARN_FSTAT_NOFOLLOW = 0x8,  // a final symbolic link is not followed
};
