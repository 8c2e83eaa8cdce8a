#pragma once

#include <utility>

namespace unitscope {

// Owns one open descriptor: closed when the owner goes, or by Close, which tells the outcome.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { Close(); }

  bool is_open() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // 0, or the errno of a failed close; the descriptor is gone either way (an EINTR from close
  // has already released it on Linux, so it counts as success).
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace unitscope
