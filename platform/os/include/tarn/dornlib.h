// The file manager library: identity, umask and error helpers that every
// handler uses. Those the modules call (DornLibUmask, DornLibUGIDSet,
// DornLibGetErr, ...) are in tarn/os_contract.h; this is the host's part.
#pragma once

#include "tarn/os_contract.h"

// For a root process that forks request processes: empties its bounding set
// but for the capabilities an administrator keeps, once, so that each
// DornLibUGIDSet in the processes it forks drops only those few. The
// process keeps every capability it holds. 0 (also when not root, where
// there is nothing to narrow), or negative with errno.
int TarnNarrowBoundingSet();
