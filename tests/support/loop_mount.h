// A small ext4 file system in an image file, mounted for one test (needs
// root, mkfs.ext4 and loop devices); detached when it goes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace tarntest {

class LoopMount {
 public:
  // blockSize 1024 gives blocks smaller than a memory page; no blocks are
  // reserved for root, so filling it as root fills it for everyone.
  LoopMount(const std::string& image, const std::string& where, off_t bytes, int blockSize) : where_(where) {
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool sized = ftruncate(fd, bytes) == 0;
    close(fd);
    if (!sized) return;
    mkdir(where.c_str(), 0755);
    const RunResult made = Run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", std::to_string(blockSize), "-m", "0", image});
    if (made.exitCode != 0) return;
    mounted_ = Run({"/usr/bin/mount", "-o", "loop", image, where}).exitCode == 0;
    if (mounted_) chmod(where.c_str(), 0755);
  }
  ~LoopMount() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool mounted() const { return mounted_; }

  // Writes a file of zeros under the mount until no block is left, then
  // gives back the last leave bytes of it (room for exactly that much).
  bool Fill(const std::string& name, off_t leave = 0) const {
    const int fd = open((where_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char zeros[4096] = {};
    bool full = false;
    for (size_t chunk = sizeof zeros; chunk > 0;) {
      if (write(fd, zeros, chunk) < 0) {
        if (errno != ENOSPC) break;
        full = true;
        chunk /= 2;  // the last blocks one by one
      }
    }
    fsync(fd);
    // Given back once the blocks are allocated, so that what is free after is
    // what was given back.
    struct stat filled;
    if (full && leave > 0) full = fstat(fd, &filled) == 0 && ftruncate(fd, filled.st_size - leave) == 0;
    close(fd);
    return full;
  }

 private:
  std::string where_;
  bool mounted_ = false;
};

}  // namespace tarntest
