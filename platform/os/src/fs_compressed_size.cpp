// The on-disk size of a file. Linux reports what a file really occupies as
// allocated blocks: compression, holes and preallocation all show there, so
// that is the size a compressing file system saves and a sparse file spares.
#include <sys/stat.h>

#include <cerrno>

#include "tarn/error.h"
#include "tarn/fs.h"

int TARNFSGetComprSize(const char* path, uint64_t* size) {
  if (path == nullptr || size == nullptr) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  struct stat64 status;
  if (stat64(path, &status) != 0) {
    TARN_ERROR_SET(TarnErrorFromErrno(errno));
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    TARN_ERROR_SET(TARN_ERR_NO_COMPRESSED_SIZE);
    return -1;
  }
  // st_blocks counts 512-byte units whatever the file system's block size.
  *size = static_cast<uint64_t>(status.st_blocks) * 512u;
  return 0;
}
