/*
 * Reads one page file into memory in two steps: a handle on the folder, then an openat2 lookup
 * that the kernel confines beneath it. Type, permission and size are checked with fstat on the
 * opened descriptor, so the file that was checked is the file that is read, even if its name is
 * replaced meanwhile.
 */
#include "page_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "tarn/owned_fd.h"

namespace {

// glibc has no wrapper for openat2.
int OpenBeneath(int folderFd, const std::string& relative) {
  // Zeroed because openat2 rejects a call whose mode is set without a create flag.
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, folderFd, relative.c_str(), &how, sizeof how));
}

}  // namespace

int TarnReadPageFile(const std::string& folder, const std::string& relative, size_t maxBytes, std::string* content) {
  const TarnOwnedFd folderFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() < 0) return errno;
  // O_NONBLOCK: opening a FIFO someone left there must not hang the request.
  const TarnOwnedFd fd(OpenBeneath(folderFd.get(), relative));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENODEV;
  if ((st.st_mode & S_IROTH) == 0) return EACCES;
  // Checked before the allocation below, so an oversized file costs no memory.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return EFBIG;
  // The size is taken once: bytes appended after the fstat are not read.
  content->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content->size()) {
    const ssize_t n = read(fd.get(), &(*content)[done], content->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;  // shrank while we read: serve what is there
    done += static_cast<size_t>(n);
  }
  content->resize(done);
  return 0;
}
