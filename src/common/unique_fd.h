// UniqueFd: the one owner of a file descriptor in Kestrane, closed when the owner goes.
// Used by the child-process runner, the files component, the systemd handles and the tools.
// A plain move-only value; each object belongs to the thread that uses it.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrane {

// A file descriptor closed on destruction; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a close error is not reported: use Close() where it matters)
  // and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor and returns close's result (0, or -1 with errno set), for callers
  // that must see a failed close after a write.
  [[nodiscard]] int Close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace kestrane
