// Display names of accounts and groups: QLIBUserRealNameGet and
// QLIBGroupRealNameGet, in tarn/os_contract.h.
#pragma once

#include "tarn/os_contract.h"
