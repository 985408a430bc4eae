/*
 * Turns paths into handles or descriptions that stay inside a configured share. One way in takes a
 * real absolute path and finds the share root holding it; the other takes a folder written as
 * share name plus subpath and builds the real path from the share's settings. Both split the path
 * into components, refuse "..", and end in OpenBeneath, where the kernel enforces the boundary
 * during lookup.
 */
#include "tarn/path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tarn/error.h"
#include "tarn/share.h"
#include "tarn/users.h"

namespace {

const char* const kHiddenFolders[] = {".tarn-meta", ".tarn-thumbnails", ".tarn-recycle"};

// Sets errno last, so recording the error cannot disturb it.
int Fail(int error, int err, const char* file, int line) {
  TarnErrorSetAt(error, file, line);
  errno = err;
  return -1;
}
#define FAIL(error, err) Fail((error), (err), __FILE__, __LINE__)
// PathInfoFactory::create answers 0 on failure.
int CreateFailedAt(int error, int err, const char* file, int line) {
  Fail(error, err, file, line);
  return 0;
}
#define CreateFailed(error, err) CreateFailedAt((error), (err), __FILE__, __LINE__)

// Whole components only: /vol/a holds /vol/a/x but not /vol/ab. The root "/" already ends in the
// slash that other roots need next.
bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// "a//./b/" gives a and b. A ".." is kept as a component, so that callers can refuse it.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The real root of the share holding path, and path below it.
bool ShareOf(const std::string& path, std::string* root, std::string* relative) {
  // The longest root wins, so a share nested inside another claims its own paths.
  size_t best = 0;
  for (const TarnShare& share : TarnShareList()) {
    std::string candidate = share.path;
    if (share.kind == TARN_SHARE_HOMES) {
      // Each home folder is a share root of its own.
      if (!Within(path, share.path) || path.size() <= share.path.size() + 1) continue;
      // With homes at /vol/homes, the path /vol/homes/u1/doc gives the root /vol/homes/u1. Without
      // a further slash, end is npos and the whole path is the root.
      const size_t end = path.find('/', share.path.size() + 1);
      candidate = path.substr(0, end);
    }
    if (Within(path, candidate) && candidate.size() > best) {
      best = candidate.size();
      *root = candidate;
    }
  }
  if (best == 0) return false;
  *relative = path.size() > root->size() ? path.substr(root->size() + 1) : "";
  return true;
}

// Returns an O_PATH handle the caller must close. followLink governs the last component only;
// links in the middle are followed either way, within the limits set in how.resolve.
int OpenBeneath(const std::string& root, const std::vector<std::string>& parts, bool followLink) {
  const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return FAIL(errno == ENOENT ? TARN_ERR_NOT_FOUND : TARN_ERR_ACCESS, errno);
  if (parts.empty()) return rootFd;
  std::string relative;
  for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;

  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  // Refuses a lookup that leaves rootFd, passes through a /proc-style magic link or crosses into
  // another mount.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd = -1;
  // EAGAIN: a rename raced the resolution; the kernel asks us to try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  // Read before close, which may overwrite it.
  const int err = errno;
  close(rootFd);
  if (fd >= 0) return static_cast<int>(fd);
  if (err == ENOENT || err == ENOTDIR) return FAIL(TARN_ERR_NOT_FOUND, err);
  return FAIL(TARN_ERR_ACCESS, err);
}

int OpenChecked(const char* path, bool followLink, int flags, std::string* rootOut) {
  if (path == nullptr || path[0] != '/') return FAIL(TARN_ERR_ACCESS, EINVAL);
  std::string root;
  std::string relative;
  if (!ShareOf(path, &root, &relative)) return FAIL(TARN_ERR_ACCESS, EXDEV);
  const std::vector<std::string> parts = Components(relative);
  for (const std::string& part : parts) {
    if (part == "..") return FAIL(TARN_ERR_ACCESS, EXDEV);
    if ((flags & TARN_CHECK_NO_HIDDEN) != 0 && TARNEAIsHiddenDir(part.c_str())) return FAIL(TARN_ERR_ACCESS, EACCES);
  }
  // Set before the open, so the caller's string is filled even when the open then fails.
  if (rootOut != nullptr) *rootOut = root;
  return OpenBeneath(root, parts, followLink);
}

}  // namespace

int TARNEAIsHiddenDir(const char* name) {
  if (name == nullptr) return 0;
  for (const char* hidden : kHiddenFolders) {
    if (strcmp(name, hidden) == 0) return 1;
  }
  return 0;
}

int IsDirUserHome(const char* shareName, const char* /*user*/) {
  return shareName != nullptr && strcmp(shareName, "home") == 0 ? 1 : 0;
}

int TarnOpenBeneathShare(const char* path, bool followLink, int flags) {
  return OpenChecked(path, followLink, flags, nullptr);
}

// On success, resolved receives the share's root, not the full path; on failure it is untouched.
int DornCheckPath(const char* path, bool followLink, int flags, std::string* resolved, bool /*local*/,
                  bool /*isVirtual*/, const char* /*user*/) {
  std::string root;
  const int fd = OpenChecked(path, followLink, flags, &root);
  if (fd < 0) return -1;
  close(fd);
  if (resolved != nullptr) *resolved = root;
  return 0;
}

// With share docs at /vol/docs, "/docs/a/./b" gives relativePath "a/b", requestPath "/docs/a/b"
// and realPath "/vol/docs/a/b".
int PathInfoFactory::create(const char* user, const std::string& folder, PathInfo& info) {
  if (folder.size() < 2 || folder[0] != '/' || folder[1] == '/') return CreateFailed(TARN_ERR_INVALID, EINVAL);
  const std::vector<std::string> parts = Components(folder.substr(1));
  if (parts.empty()) return CreateFailed(TARN_ERR_INVALID, EINVAL);
  for (const std::string& part : parts) {
    if (part == "..") return CreateFailed(TARN_ERR_ACCESS, EXDEV);
  }

  PathInfo made;
  made.shareName = parts[0];
  made.shareRoot = "/" + parts[0];
  for (size_t i = 1; i < parts.size(); ++i) made.relativePath += (i > 1 ? "/" : "") + parts[i];
  made.requestPath = made.shareRoot + (made.relativePath.empty() ? "" : "/" + made.relativePath);

  // "home" is no listed share but stands for the user's own folder under the homes share, so it
  // needs a user name.
  if (IsDirUserHome(made.shareName.c_str(), user)) {
    TarnShare* homes = nullptr;
    if (user == nullptr || *user == '\0' || TARNShareGet("homes", &homes) < 0)
      return CreateFailed(TARN_ERR_NOT_FOUND, ENOENT);
    made.realRoot = homes->path + "/" + user;
    made.kind = "home";
    TARNShareFree(homes);
  } else {
    for (const TarnShare& share : TarnShareList()) {
      // The homes share is skipped, so asking for it by name ends as not found.
      if (share.name == made.shareName && share.kind != TARN_SHARE_HOMES) {
        made.realRoot = share.path;
        made.kind = share.kind == TARN_SHARE_VIRTUAL ? "vshare" : "share";
      }
    }
    if (made.kind.empty()) return CreateFailed(TARN_ERR_NOT_FOUND, ENOENT);
  }
  made.realPath = made.realRoot + (made.relativePath.empty() ? "" : "/" + made.relativePath);

  // The folder must exist, be a folder, and lie inside its share.
  const int fd = OpenBeneath(made.realRoot, Components(made.relativePath), true);
  // OpenBeneath has already recorded the error; only its -1 becomes this function's 0.
  if (fd < 0) return 0;
  struct stat st {};
  const bool isFolder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  if (!isFolder) return CreateFailed(TARN_ERR_NOT_FOUND, ENOTDIR);
  // The only write to info, so a failed call leaves the caller's value as it was.
  info = made;
  return 1;
}
