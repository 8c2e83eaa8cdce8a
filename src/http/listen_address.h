#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace unitscope::http {

// Where to listen, and how listener errors name it.
struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool any_host = false;  // empty host: every address, IPv4 and IPv6
  std::string text;       // "127.0.0.1:9078", "[::1]:9078", ":9078"
};

// Reads "host:port" as Go's net.Listen does; errors read like Go's, e.g.
// "listen tcp: address 70000: invalid port".
Result<ListenAddress> ResolveListenAddress(std::string_view address);

// "listen tcp 127.0.0.1:9078: bind: address already in use".
std::string ListenError(const ListenAddress& address, std::string_view operation, int error_number);

}  // namespace unitscope::http
