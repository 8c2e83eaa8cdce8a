#pragma once

#include <string>

namespace unitscope::http {

// A listening stream socket that the service manager bound and handed over. The descriptor is
// owned by whoever adopts it (the HTTP server's acceptors); until then it stays open.
struct PassedListener {
  int fd = -1;
  int family = 0;       // AF_INET, AF_INET6 or AF_UNIX
  std::string address;  // "127.0.0.1:9078", "[::1]:9078", "unix:/run/unitscope.sock"
};

}  // namespace unitscope::http
