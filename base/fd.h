#pragma once

#include <unistd.h>

#include <utility>

// Owns one POSIX descriptor; closes it on every way out.
class fileDesc {
 public:
  fileDesc() = default;
  explicit fileDesc(int fd) : fd_(fd) {}
  ~fileDesc() { reset(); }
  fileDesc(const fileDesc&) = delete;
  fileDesc& operator=(const fileDesc&) = delete;
  fileDesc(fileDesc&& other) noexcept : fd_(other.release()) {}
  fileDesc& operator=(fileDesc&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Never retried on EINTR: the descriptor is gone either way.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};
