// The ACLs of a handle as the kernel stores them, in the system.posix_acl_*
// extended attributes: a version word, then eight bytes an entry (tag,
// permissions, id), little-endian. The handle is reached through its
// /proc/self/fd name, which names the open object itself, not a path that
// could be swapped: O_PATH handles take no fgetxattr.
#include "tarn/acl_entries.h"

#include <endian.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/error.h"

namespace {

constexpr uint32_t kXattrVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
// The kernel takes at most 64 KiB an attribute.
constexpr size_t kMostBytes = 65536;

const char* AttributeName(TarnAclKind kind) {
  return kind == TARN_ACL_DEFAULT ? "system.posix_acl_default" : "system.posix_acl_access";
}

std::string HandleName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
  items->clear();
  const std::string name = HandleName(fd);
  unsigned char buffer[kMostBytes];
  const ssize_t size = getxattr(name.c_str(), AttributeName(kind), buffer, sizeof buffer);
  if (size < 0) {
    if (errno != ENODATA) return Fail(errno);
    if (kind == TARN_ACL_DEFAULT) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(errno);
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

int TarnAclWriteAt(int fd, TarnAclKind kind, const std::vector<TarnAclItem>& items) {
  const std::string name = HandleName(fd);
  if (items.empty()) {
    if (kind != TARN_ACL_DEFAULT) return Fail(EINVAL);
    if (removexattr(name.c_str(), AttributeName(kind)) != 0 && errno != ENODATA) return Fail(errno);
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
  if (setxattr(name.c_str(), AttributeName(kind), buffer.data(), buffer.size(), 0) != 0) return Fail(errno);
  return 0;
}
