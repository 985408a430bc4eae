// Which mount holds a path, from the kernel's mount table of this process.
// Used on failure paths (a file that vanished, a stale remote), so the path
// itself need not exist: as much of it as exists is resolved, the rest is
// taken as written.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/error.h"
#include "tarn/fs.h"

namespace {

// The kernel writes space, tab, newline and backslash in mount points as a
// backslash and three octal digits.
std::string DecodeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Whole components only: /mnt/a holds /mnt/a/x, not /mnt/ab.
bool HoldsPath(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

// Drops empty and "." components and steps back over "..": for the part of
// a path that does not exist, so no link can be in the way.
std::string Normalise(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string Resolve(const std::string& given) {
  std::string path = given;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  path = Normalise(path);
  // The longest leading part that exists, with its links resolved, and the
  // rest as written.
  std::string head = path;
  std::string tail;
  while (true) {
    if (char* real = realpath(head.c_str(), nullptr)) {
      std::string resolved(real);
      free(real);
      return tail.empty() ? resolved : Normalise(resolved + tail);
    }
    if (head == "/") return path;
    const size_t slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

int TarnMountTableLookup(const std::string& mountinfo, const std::string& path) {
  std::istringstream lines(mountinfo);
  std::string line;
  size_t bestLength = 0;
  int bestType = -1;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string f;
    while (fields >> f) field.push_back(f);
    if (field.size() < 7) continue;
    size_t separator = 6;
    while (separator < field.size() && field[separator] != "-") ++separator;
    if (separator + 1 >= field.size()) continue;
    const std::string mountPoint = DecodeMountField(field[4]);
    if (!HoldsPath(mountPoint, path)) continue;
    // Later lines are mounted over earlier ones at the same point.
    if (bestType == -1 || mountPoint.size() >= bestLength) {
      bestLength = mountPoint.size();
      bestType = TarnFSTypeFromMountName(field[separator + 1]);
    }
  }
  return bestType;
}

namespace {
int MountTypeOf(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return -1;
  }
  std::ifstream file("/proc/self/mountinfo");
  if (!file) {
    TARN_ERROR_SET(TARN_ERR_SYSTEM);
    return -1;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string resolved = Resolve(path);
  if (resolved.empty()) {
    TARN_ERROR_SET(TARN_ERR_SYSTEM);
    return -1;
  }
  const int type = TarnMountTableLookup(text.str(), resolved);
  if (type < 0) TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
  return type;
}
}  // namespace

int TARNFSIsInMountTable(const char* path) {
  // Callers ask while reporting a failed call; its errno must survive.
  const int savedErrno = errno;
  const int type = MountTypeOf(path);
  errno = savedErrno;
  return type;
}
