#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/passed_listener.h"

namespace unitscope::service {

// The sockets of socket activation (LISTEN_FDS and LISTEN_PID naming this process), checked one
// by one; nothing when the process was not started that way. The variables are removed from
// the environment so that no child takes the sockets for its own. A descriptor that is not a
// listening TCP or UNIX stream socket is an error naming it; all passed descriptors are closed
// then, since none will be served.
Result<std::optional<std::vector<http::PassedListener>>> TakePassedListeners();

// Checks the descriptors [first, first + count) as TakePassedListeners does.
Result<std::vector<http::PassedListener>> InspectPassedListeners(int first, int count);

// The addresses as the start-up lines name them, separated by ", "; TCP ones after the scheme
// and "://" unless the scheme is empty.
std::string DescribeListeners(const std::vector<http::PassedListener>& listeners,
                              const std::string& scheme);

}  // namespace unitscope::service
