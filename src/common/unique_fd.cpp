/*
 * Moves and closes an owned descriptor, setting the old holder to -1 first so that no number is
 * closed twice.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace unitscope {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int closed = ::close(std::exchange(fd_, -1));
  return closed == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace unitscope
