// A descriptor closed when it goes out of scope; moved, never copied.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

class TarnOwnedFd {
 public:
  explicit TarnOwnedFd(int fd = -1) : fd_(fd) {}
  ~TarnOwnedFd() { reset(); }
  TarnOwnedFd(const TarnOwnedFd&) = delete;
  TarnOwnedFd& operator=(const TarnOwnedFd&) = delete;
  TarnOwnedFd(TarnOwnedFd&& other) noexcept : fd_(other.release()) {}
  TarnOwnedFd& operator=(TarnOwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (keeping errno) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int err = errno;
      close(fd_);
      errno = err;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};
