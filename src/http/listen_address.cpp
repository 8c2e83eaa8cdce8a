/*
 * Turns a "host:port" string into a TCP endpoint plus a printable form, and words the errors of
 * the socket calls made with it. ResolveListenAddress splits the text, checks the port, then tries
 * an empty host, an IP literal and a name lookup in that order, returning at the first that
 * applies. ListenError later reuses the stored text to say which address failed.
 */
#include "http/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace unitscope::http {
namespace {

namespace ip = boost::asio::ip;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon: "[::1]:80" gives "::1" and "80", while "::1:80" is refused because its
// host part still holds colons.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto failure = [&](std::string_view why) {
    return Error{fmt::format("listen tcp: address {}: {}", address, why)};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here too, so at least two characters remain and the subtraction below
    // cannot wrap.
    if (host.back() != ']') return failure("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return failure("unexpected '[' in address");
    }
  } else if (host.find(':') != std::string_view::npos) {
    return failure("too many colons in address");
  } else if (host.find('[') != std::string_view::npos) {
    return failure("unexpected '[' in address");
  } else if (host.find(']') != std::string_view::npos) {
    return failure("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string EndpointText(const ip::address& address, unsigned short port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace

Result<ListenAddress> ResolveListenAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return split.error();
  const std::string& host = split->host;
  const std::string& port_text = split->port;

  unsigned port = 0;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Parsing stops at the first non-digit, so "80x" is caught by the end check; 70000 fits an
    // unsigned and needs the range check. An empty port skips all this and stays 0.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return Error{fmt::format("listen tcp: address {}: invalid port", port_text)};
    }
  }

  ListenAddress result;
  if (host.empty()) {
    result.endpoint = ip::tcp::endpoint(ip::address_v6::any(), static_cast<unsigned short>(port));
    // Bind turns v6_only off for this flag, which lets the IPv6 wildcard socket take IPv4 clients
    // as well.
    result.any_host = true;
    result.text = fmt::format(":{}", port);
    return result;
  }

  boost::system::error_code parse_error;
  ip::address literal = ip::make_address(host, parse_error);
  if (!parse_error) {
    result.endpoint = ip::tcp::endpoint(literal, static_cast<unsigned short>(port));
    result.text = EndpointText(literal, static_cast<unsigned short>(port));
    return result;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Takes ownership before the result is checked, so every return below frees the list.
  std::unique_ptr<addrinfo, AddrInfoDeleter> found(raw);
  if (rc != 0 || !found) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return Error{fmt::format("listen tcp: lookup {}: {}", host, why)};
  }
  // Like Go, prefer an IPv4 address when the name has one.
  const addrinfo* chosen = found.get();
  // Without an IPv4 entry, the first result stays chosen.
  for (const addrinfo* info = found.get(); info; info = info->ai_next) {
    if (info->ai_family == AF_INET) {
      chosen = info;
      break;
    }
  }
  ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  // The lookup was given no service, so the port has to be set after the copied address.
  endpoint.port(static_cast<unsigned short>(port));
  result.endpoint = endpoint;
  result.text = EndpointText(endpoint.address(), static_cast<unsigned short>(port));
  return result;
}

std::string ListenError(const ListenAddress& address, std::string_view operation,
                        int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) {
    // With errno EADDRINUSE, "Address already in use" becomes "listen tcp :80: bind: address
    // already in use". The unsigned char cast keeps tolower defined for negative chars.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return fmt::format("listen tcp {}: {}: {}", address.text, operation, reason);
}

}  // namespace unitscope::http
