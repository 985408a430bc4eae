// The ACLs of a handle as the kernel stores them, in the system.posix_acl_*
// extended attributes: a version word, then eight bytes an entry (tag,
// permissions, id), little-endian. The handle is reached through its
// /proc/self/fd name, which names the open object itself, not a path that
// could be swapped: O_PATH handles take no fgetxattr. Where the kernel has
// the *xattrat calls, the handle (or a name beneath a folder's handle) is
// given to them instead, which saves the lookup of that name per call.
#include "tarn/acl_entries.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/error.h"
#include "tarn/owned_fd.h"

namespace {

constexpr uint32_t kXattrVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
// The kernel takes at most 64 KiB an attribute.
constexpr size_t kMostBytes = 65536;
constexpr size_t kFirstReadBytes = kHeaderSize + 32 * kEntrySize;

const char* AttributeName(TarnAclKind kind) {
  return kind == TARN_ACL_DEFAULT ? "system.posix_acl_default" : "system.posix_acl_access";
}

std::string HandleName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The *xattrat calls (Linux 6.13), numbered alike on every architecture.
constexpr long kSetXattrAt = 463;
constexpr long kGetXattrAt = 464;
constexpr long kRemoveXattrAt = 466;
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
// Asked once: a kernel without the calls answers ENOSYS, and a system-call
// filter that does not know them (a container's) may answer EPERM for every
// use, which would otherwise read as a refusal of each entry. A handle of -1
// is refused with EBADF where the calls exist.
bool XattrAtMissing() {
  XattrArgs args{0, 0, 0};
  const long got =
      syscall(kGetXattrAt, -1L, "", static_cast<long>(AT_EMPTY_PATH), "system.posix_acl_access", &args, sizeof args);
  return got < 0 && (errno == ENOSYS || errno == EPERM);
}
std::atomic<bool> g_noXattrAt{XattrAtMissing()};

// Whether a failed *xattrat call is to be made again through the /proc
// name: the kernel lacks the calls, or the handle is an O_PATH one, which
// they do not take (EBADF).
bool ByProcName(const char* name) {
  if (errno == ENOSYS) {
    g_noXattrAt.store(true);
    return true;
  }
  return errno == EBADF && name == nullptr;
}

// The object for the *xattrat calls: fd itself, or name beneath it, a
// final link never followed.
unsigned AtFlags(const char* name) { return AT_SYMLINK_NOFOLLOW | (name == nullptr ? AT_EMPTY_PATH : 0); }

// A handle of name beneath dirFd for the /proc fallback, when there is a
// name: without the *xattrat calls the object is opened first.
bool FallbackHandle(int dirFd, const char* name, TarnOwnedFd* own, std::string* path) {
  int fd = dirFd;
  if (name != nullptr) {
    own->reset(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!own->valid()) return false;
    fd = own->get();
  }
  *path = HandleName(fd);
  return true;
}

ssize_t GetAttribute(int dirFd, const char* name, const char* attribute, void* buffer, size_t size) {
  if (!g_noXattrAt.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buffer), static_cast<uint32_t>(size), 0};
    const long got = syscall(kGetXattrAt, static_cast<long>(dirFd), name == nullptr ? "" : name,
                             static_cast<long>(AtFlags(name)), attribute, &args, sizeof args);
    if (got >= 0 || !ByProcName(name)) return got;
  }
  TarnOwnedFd own;
  std::string path;
  if (!FallbackHandle(dirFd, name, &own, &path)) return -1;
  return getxattr(path.c_str(), attribute, buffer, size);
}

int SetAttribute(int dirFd, const char* name, const char* attribute, const void* value, size_t size) {
  if (!g_noXattrAt.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    const long done = syscall(kSetXattrAt, static_cast<long>(dirFd), name == nullptr ? "" : name,
                              static_cast<long>(AtFlags(name)), attribute, &args, sizeof args);
    if (done == 0 || !ByProcName(name)) return static_cast<int>(done);
  }
  TarnOwnedFd own;
  std::string path;
  if (!FallbackHandle(dirFd, name, &own, &path)) return -1;
  return setxattr(path.c_str(), attribute, value, size, 0);
}

int RemoveAttribute(int dirFd, const char* name, const char* attribute) {
  if (!g_noXattrAt.load(std::memory_order_relaxed)) {
    const long done = syscall(kRemoveXattrAt, static_cast<long>(dirFd), name == nullptr ? "" : name,
                              static_cast<long>(AtFlags(name)), attribute);
    if (done == 0 || !ByProcName(name)) return static_cast<int>(done);
  }
  TarnOwnedFd own;
  std::string path;
  if (!FallbackHandle(dirFd, name, &own, &path)) return -1;
  return removexattr(path.c_str(), attribute);
}

int Fail(int err) {
  int error = TarnErrorFromErrno(err);
  if (err == ENOTSUP) error = TARN_ERR_ACL_UNSUPPORTED;
  if (err == EINVAL) error = TARN_ERR_ACL_MALFORMED;
  if (err == ENOSPC || err == E2BIG) error = TARN_ERR_ACL_FULL;
  if (err == EROFS) error = TARN_ERR_READ_ONLY_FS;
  TarnErrorSetAt(error, __FILE__, __LINE__);
  errno = err;
  return -1;
}

uint32_t Read32(const unsigned char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return le32toh(value);
}

uint16_t Read16(const unsigned char* at) {
  uint16_t value;
  memcpy(&value, at, sizeof value);
  return le16toh(value);
}

void ItemsOfMode(mode_t mode, std::vector<TarnAclItem>* items) {
  items->push_back({TARN_ACL_USER_OBJ, static_cast<uint16_t>((mode >> 6) & 7), 0});
  items->push_back({TARN_ACL_GROUP_OBJ, static_cast<uint16_t>((mode >> 3) & 7), 0});
  items->push_back({TARN_ACL_OTHER, static_cast<uint16_t>(mode & 7), 0});
}

}  // namespace

int TarnAclReadAt(int fd, TarnAclKind kind, std::vector<TarnAclItem>* items) {
  return TarnAclReadAtName(fd, nullptr, kind, items);
}

int TarnAclWriteAt(int fd, TarnAclKind kind, const std::vector<TarnAclItem>& items) {
  return TarnAclWriteAtName(fd, nullptr, kind, items);
}

int TarnAclReadAtName(int dirFd, const char* name, TarnAclKind kind, std::vector<TarnAclItem>* items) {
  return TarnAclReadAtNameOfMode(dirFd, name, kind, nullptr, items);
}

int TarnAclReadAtNameOfMode(int dirFd, const char* name, TarnAclKind kind, const mode_t* mode,
                            std::vector<TarnAclItem>* items) {
  items->clear();
  unsigned char buffer[kMostBytes];
  // Asked for with room for a few dozen entries first: the kernel sets
  // aside as much as it is told the buffer holds, and a 64 KiB allocation
  // costs more than the read. Only an ACL that large is read again.
  ssize_t size = GetAttribute(dirFd, name, AttributeName(kind), buffer, kFirstReadBytes);
  if (size < 0 && errno == ERANGE) size = GetAttribute(dirFd, name, AttributeName(kind), buffer, sizeof buffer);
  if (size < 0) {
    if (errno != ENODATA) return Fail(errno);
    if (kind == TARN_ACL_DEFAULT) return 0;
    if (mode != nullptr) {
      ItemsOfMode(*mode, items);
      return 0;
    }
    struct stat st;
    if (fstatat(dirFd, name == nullptr ? "" : name, &st, AT_SYMLINK_NOFOLLOW | (name == nullptr ? AT_EMPTY_PATH : 0)) !=
        0) {
      return Fail(errno);
    }
    ItemsOfMode(st.st_mode, items);
    return 0;
  }
  const size_t bytes = static_cast<size_t>(size);
  if (bytes < kHeaderSize || (bytes - kHeaderSize) % kEntrySize != 0 || Read32(buffer) != kXattrVersion) {
    return Fail(EINVAL);
  }
  for (size_t at = kHeaderSize; at < bytes; at += kEntrySize) {
    const uint16_t tag = Read16(buffer + at);
    const bool named = tag == TARN_ACL_USER || tag == TARN_ACL_GROUP;
    items->push_back({tag, static_cast<uint16_t>(Read16(buffer + at + 2) & 7), named ? Read32(buffer + at + 4) : 0});
  }
  return 0;
}

int TarnAclWriteAtName(int dirFd, const char* name, TarnAclKind kind, const std::vector<TarnAclItem>& items) {
  if (items.empty()) {
    if (kind != TARN_ACL_DEFAULT) return Fail(EINVAL);
    if (RemoveAttribute(dirFd, name, AttributeName(kind)) != 0 && errno != ENODATA) return Fail(errno);
    return 0;
  }
  if (kHeaderSize + items.size() * kEntrySize > kMostBytes) return Fail(E2BIG);
  std::string buffer(kHeaderSize + items.size() * kEntrySize, '\0');
  const uint32_t version = htole32(kXattrVersion);
  memcpy(&buffer[0], &version, sizeof version);
  size_t at = kHeaderSize;
  for (const TarnAclItem& item : items) {
    const uint16_t tag = htole16(item.tag);
    const uint16_t perm = htole16(item.perm);
    const bool named = item.tag == TARN_ACL_USER || item.tag == TARN_ACL_GROUP;
    const uint32_t id = htole32(named ? item.id : 0xFFFFFFFFu);
    memcpy(&buffer[at], &tag, sizeof tag);
    memcpy(&buffer[at + 2], &perm, sizeof perm);
    memcpy(&buffer[at + 4], &id, sizeof id);
    at += kEntrySize;
  }
  if (SetAttribute(dirFd, name, AttributeName(kind), buffer.data(), buffer.size()) != 0) return Fail(errno);
  return 0;
}
