#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace unitscope::server {

// A listening stream socket that the service manager bound and handed over. The descriptor is
// owned by whoever adopts it (the HTTP server's acceptors); until then it stays open.
struct PassedListener {
  int fd = -1;
  int family = 0;       // AF_INET, AF_INET6 or AF_UNIX
  std::string address;  // "127.0.0.1:9078", "[::1]:9078", "unix:/run/unitscope.sock"
};

// The sockets of socket activation (LISTEN_FDS and LISTEN_PID naming this process), checked one
// by one; nothing when the process was not started that way. The variables are removed from
// the environment so that no child takes the sockets for its own. A descriptor that is not a
// listening TCP or UNIX stream socket is an error naming it; all passed descriptors are closed
// then, since none will be served.
Result<std::optional<std::vector<PassedListener>>> TakePassedListeners();

// Checks the descriptors [first, first + count) as TakePassedListeners does.
Result<std::vector<PassedListener>> InspectPassedListeners(int first, int count);

// The addresses as the start-up lines name them, separated by ", "; TCP ones after the scheme
// and "://" unless the scheme is empty.
std::string DescribeListeners(const std::vector<PassedListener>& listeners,
                              const std::string& scheme);

}  // namespace unitscope::server
