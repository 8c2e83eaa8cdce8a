/*
 * Binds a Unix datagram socket inside a scratch directory and hands out its datagrams one by one.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace unitscope::test {

NotifySocket::NotifySocket() : path_(scratch_.path() + "/notify") {
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Stops one byte short, so the zeroed array keeps its terminator.
  path_.copy(un.sun_path, sizeof un.sun_path - 1);
  bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
}

std::optional<std::string> NotifySocket::Receive(int timeout_ms) {
  pollfd ready{fd_.get(), POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt.
  return std::string(buffer, n);
}

}  // namespace unitscope::test
