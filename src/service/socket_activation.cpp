/*
 * Takes over listening sockets that were opened before this process started and vets them for the
 * HTTP side. TakePassedListeners learns how many there are and hands the range to
 * InspectPassedListeners, which runs Inspect on one descriptor after another and gathers
 * descriptor, family and printable address. The result is all or nothing: the first refusal ends
 * the whole range. DescribeListeners works on the gathered text alone and touches no socket.
 */
#include "service/socket_activation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace unitscope::service {

using http::PassedListener;
namespace {

Result<int> SocketOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) {
    return Error{std::strerror(errno)};
  }
  return value;
}

Result<std::string> LocalAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return Error{std::strerror(errno)};
  }
  char host[INET6_ADDRSTRLEN] = {};
  switch (storage.ss_family) {
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
      ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in.sin_port));
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(storage);
      // The reported length bounds the name, since a UNIX address need not end in a zero byte. An
      // unnamed socket reports the family field alone, which gives 0 and an empty path.
      size_t path_length =
          length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un.sun_path, path_length);
      // An abstract name starts with a zero byte; systemd writes it with "@".
      if (!path.empty() && path.front() == '\0') {
        path.front() = '@';
      } else if (size_t end = path.find('\0'); end != std::string::npos) {
        // A filesystem path may be reported with its closing zero: "/run/a.sock" comes as 12 bytes
        // and is cut to 11. Abstract names skip this cut, because zero bytes inside them belong to
        // the name.
        path.resize(end);
      }
      return "unix:" + path;
    }
    default:
      return Error{fmt::format("address family {}", storage.ss_family)};
  }
}

Result<http::PassedListener> Inspect(int fd) {
  auto refuse = [fd](std::string_view why) {
    return Error{fmt::format("socket activation: descriptor {} is not usable: {}", fd, why)};
  };
  // A descriptor that is no socket at all fails this first query with ENOTSOCK.
  Result<int> type = SocketOption(fd, SO_TYPE);
  if (!type) return refuse(type.error().text);
  if (*type != SOCK_STREAM) return refuse("not a stream socket");
  Result<int> family = SocketOption(fd, SO_DOMAIN);
  if (!family) return refuse(family.error().text);
  if (*family != AF_INET && *family != AF_INET6 && *family != AF_UNIX) {
    return refuse("not a TCP or UNIX socket");
  }
  Result<int> listening = SocketOption(fd, SO_ACCEPTCONN);
  if (!listening) return refuse(listening.error().text);
  // A connected stream socket passes the checks above; SO_ACCEPTCONN is nonzero only once listen()
  // has been called.
  if (*listening == 0) return refuse("not listening");
  Result<std::string> address = LocalAddress(fd);
  if (!address) return refuse(address.error().text);
  return http::PassedListener{fd, *family, std::move(*address)};
}

}  // namespace

Result<std::vector<http::PassedListener>> InspectPassedListeners(int first, int count) {
  std::vector<http::PassedListener> listeners;
  for (int fd = first; fd < first + count; ++fd) {
    Result<http::PassedListener> listener = Inspect(fd);
    if (!listener) {
      // Starts again from `first`, so with descriptors 3 to 5 and a refusal at 4, the accepted 3
      // and the unchecked 5 are closed too.
      for (int open = first; open < first + count; ++open) ::close(open);
      return listener.error();
    }
    listeners.push_back(std::move(*listener));
  }
  return listeners;
}

Result<std::optional<std::vector<http::PassedListener>>> TakePassedListeners() {
  // The argument 1 unsets the variables, so a second call would find none and report no
  // activation.
  int count = sd_listen_fds(1);
  if (count < 0) {
    return Error{
        fmt::format("socket activation: LISTEN_FDS and LISTEN_PID: {}", std::strerror(-count))};
  }
  if (count == 0) return std::optional<std::vector<http::PassedListener>>();
  auto listeners = InspectPassedListeners(SD_LISTEN_FDS_START, count);
  if (!listeners) return listeners.error();
  return std::optional<std::vector<http::PassedListener>>(std::move(*listeners));
}

std::string DescribeListeners(const std::vector<http::PassedListener>& listeners,
                              const std::string& scheme) {
  std::string text;
  for (const http::PassedListener& listener : listeners) {
    if (!text.empty()) text += ", ";
    if (listener.family == AF_UNIX || scheme.empty()) {
      text += listener.address;
    } else {
      text += fmt::format("{}://{}", scheme, listener.address);
    }
  }
  return text;
}

}  // namespace unitscope::service
