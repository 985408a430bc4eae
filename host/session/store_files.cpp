#include "store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "random.h"

namespace {

bool MakeOneDir(const std::string& dir, mode_t mode) { return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST; }

}  // namespace

bool TarnStoreMakeDir(const std::string& dir, std::string* reason) {
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeOneDir(dir.substr(0, slash), 0755);
  if (!MakeOneDir(dir, 0700)) {
    *reason = dir + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *reason = dir + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *reason = dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    *reason = dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool TarnStoreWrite(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp-" + TarnRandomHex(8);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = close(fd) == 0 && done == content.size();
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool TarnStoreRead(const std::string& path, std::string* content, double* mtime) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    close(fd);
    return false;
  }
  content->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content->size()) {
    const ssize_t n = read(fd, &(*content)[done], content->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  content->resize(done);
  if (mtime != nullptr) *mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return true;
}

bool TarnStoreTouch(const std::string& path) {
  return utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TarnStoreRemove(const std::string& path) { return unlink(path.c_str()) == 0; }

std::vector<std::string> TarnStoreList(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(d);
  return names;
}

bool TarnStoreRemoveFolder(const std::string& dir) {
  for (const std::string& name : TarnStoreList(dir)) unlink((dir + "/" + name).c_str());
  return rmdir(dir.c_str()) == 0;
}

double TarnWallClockSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}
