#include <sys/stat.h>

#include "tarn/dornlib.h"

// Handlers give every mode they set explicitly; 022 keeps anything the
// platform creates on their behalf from being writable by others.
unsigned int DornLibUmask(void) { return static_cast<unsigned int>(umask(022)); }

void DornLibRestoreUmask(unsigned int saved) { umask(static_cast<mode_t>(saved & 0777)); }
