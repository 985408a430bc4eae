/*
 * Finds the virtual share that a folder path names, gives that share's URI, and decodes a
 * percent-encoded name into a one-part path. Both share lookups fetch the share list anew on each
 * call and search it for the path's first part. The ready flag is set by InitGlobal alone, and
 * none of the lookups consult it.
 */
#include "tarn/vfs.h"

#include <cctype>
#include <cstring>

#include "tarn/error.h"
#include "tarn/share.h"

namespace {

bool g_ready = false;

// "/media/films" and "/media" both give "media"; null or a path without a leading slash gives "".
std::string ShareName(const char* folder) {
  if (folder == nullptr || folder[0] != '/') return "";
  const std::string rest = folder + 1;
  return rest.substr(0, rest.find('/'));
}

// The result points into shares, so callers keep that list in a variable for as long as they use
// it.
const TarnShare* FindVirtual(const std::vector<TarnShare>& shares, const std::string& name) {
  for (const TarnShare& share : shares) {
    if (share.kind == TARN_SHARE_VIRTUAL && share.name == name) return &share;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int DornLibIsVFSSharePath(const char* folder) {
  const std::vector<TarnShare> shares = TarnShareList();
  return FindVirtual(shares, ShareName(folder)) != nullptr ? 1 : 0;
}

namespace TARNVFS {
int InitGlobal(uid_t /*uid*/, bool /*reload*/) {
  g_ready = true;
  return 0;
}
bool IsReady() { return g_ready; }

namespace Utils {
int GetBaseURI(const char* folder, std::string& base, bool /*withShare*/) {
  const std::vector<TarnShare> shares = TarnShareList();
  const TarnShare* share = FindVirtual(shares, ShareName(folder));
  if (share == nullptr) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  base = share->uri;
  return 0;
}
}  // namespace Utils
}  // namespace TARNVFS

int DornLibVFSConvBack(std::string& out, const char* tail, const char* /*base*/, uid_t /*uid*/) {
  out.clear();
  if (tail == nullptr || tail[0] != '/') {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  std::string name;
  for (const char* p = tail + 1; *p != '\0'; ++p) {
    if (*p != '%') {
      name += *p;
      continue;
    }
    const int high = HexValue(p[1]);
    // A '%' at the end stops here: p[1] is the terminator, so p[2] is not read.
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (low < 0) {
      TARN_ERROR_SET(TARN_ERR_INVALID);
      return -1;
    }
    // "%20" gives 2 * 16 + 0 = 32, a space.
    name += static_cast<char>(high * 16 + low);
    p += 2;
  }
  // Checked after decoding, so that "%2F" or "%2E%2E" cannot bring in a separator or a parent
  // folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  out = "/" + name;
  return 0;
}
