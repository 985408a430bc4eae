/*
 * Keeps the library's last error per thread and maps errno values to its numbers without storing
 * them: ENOENT and ESTALE both give 401, unlisted values 402.
 */
#include <cerrno>

#include "dorn_error_state.h"
#include "tarn/dornlib.h"

namespace {
thread_local int g_lastError = 0;
}

void TarnLibraryErrorSet(int error) { g_lastError = error; }
int DornLibGetErr(void) { return g_lastError; }

int DornParseErrnoToError(int err, const char* /*path*/, const char* /*operation*/) {
  switch (err) {
    case EPERM:
    case EACCES:
      return 407;
    case ENOTDIR:
      return 408;
    case EROFS:
      return 411;
    case ENOENT:
    case ESTALE:
      return 401;
    default:
      return 402;
  }
}
