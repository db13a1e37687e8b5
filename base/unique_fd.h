// UniqueFd: sole owner of one POSIX file descriptor.
//
// Move-only; -1 means "owns nothing". The destructor closes the descriptor and never throws:
// a failing close() has nothing left to tell a destructor's caller, and retrying it after
// EINTR could close a descriptor another thread has just been given.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelmarind {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  void reset(int fd = -1) noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

  // Closes now, for the one caller that must hear about it: a deferred write error on a file
  // may only show at close(). Returns 0 or the close's errno; owns nothing afterwards either
  // way, since the descriptor is gone even when close() fails.
  int close() noexcept {
    if (fd_ < 0)
      return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace zelmarind
