#include "support/silent_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace unitscope::test {

SilentSocket::SilentSocket() : path_(scratch_.path() + "/silent") {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path_.copy(un.sun_path, sizeof un.sun_path - 1);
  // Room in the backlog for every connection a test makes: a full backlog refuses at once
  // instead of hanging.
  if (listener_.get() < 0 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 ||
      ::listen(listener_.get(), 64) != 0) {
    error_ = "listen on " + path_ + ": " + std::strerror(errno);
  }
}

size_t SilentSocket::Connections() {
  for (;;) {
    Fd taken(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (taken.get() < 0) break;
    taken_.push_back(std::move(taken));
  }
  return taken_.size();
}

}  // namespace unitscope::test
