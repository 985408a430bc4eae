/*
 * Remembers the last error of the calling thread with the place that set it; a new set replaces
 * all three values together, and nothing here clears them on success.
 */
#include "tarn/error.h"

#include <cerrno>

namespace {
// The module has no threads, but the platform may be used by threaded tools.
thread_local int g_error = TARN_ERR_NONE;
thread_local const char* g_file = "";
thread_local int g_line = 0;
}  // namespace

int QLIBCErrGet(void) { return g_error; }
const char* QLIBCErrorGetFile(void) { return g_file; }
int QLIBCErrorGetLine(void) { return g_line; }

void TarnErrorSetAt(int error, const char* file, int line) {
  g_error = error;
  // The pointer is kept, not the text, so it must outlive later reads, as __FILE__ does.
  g_file = file != nullptr ? file : "";
  g_line = line;
}

int TarnErrorFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return TARN_ERR_ACCESS;
    case ENOENT:
    case ENOTDIR:
      return TARN_ERR_NOT_FOUND;
    case EINVAL:
    case ENAMETOOLONG:
      return TARN_ERR_INVALID;
    case EROFS:
      return TARN_ERR_READ_ONLY_FS;
    default:
      return TARN_ERR_SYSTEM;
  }
}
