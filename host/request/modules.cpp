#include "modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

bool TarnModuleDirTrusted(const std::string& dir, std::string* reason) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    *reason = "module folder " + dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *reason = "module folder " + dir + " is not a folder";
    return false;
  }
  if (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    *reason = "module folder " + dir + " must be owned by root and writable by nobody else";
    return false;
  }
  return true;
}

std::vector<std::string> TarnModuleDirList(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// As root a module's code runs with every privilege the moment it is loaded:
// the file must be root's own and writable by nobody else, and no link.
// Its name cannot be rebound between this check and the load, because the
// folder that holds it is checked the same way.
bool TrustedFile(const std::string& file, std::string* reason) {
  if (geteuid() != 0) return true;
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("cannot be opened: ") + strerror(errno);
    return false;
  }
  struct stat st {};
  const bool statted = fstat(fd, &st) == 0;
  close(fd);
  if (!statted || !S_ISREG(st.st_mode)) {
    *reason = "is not a regular file";
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = "must be owned by root and writable by nobody else";
    return false;
  }
  return true;
}

}  // namespace

void* TarnModuleOpen(const std::string& file, std::string* reason) {
  if (!TrustedFile(file, reason)) return nullptr;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *reason = why != nullptr ? why : "cannot be loaded";
  }
  return handle;
}

void* TarnModuleSymbol(void* handle, const char* name) { return dlsym(handle, name); }

void TarnModuleClose(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

std::string TarnExecutableDir() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
