#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unitscope::logging {

// Longest part of a client's value that a log line carries.
inline constexpr size_t kClientTextBytes = 128;

// A value that a client sent (a path, a method, a header, a user name) as a log line may carry
// it: quoted and escaped as Go quotes strings, so that no line break, escape sequence or quote of
// its own reaches the log, and cut to kClientTextBytes with its whole length named
// ("/metrics..."... (900000 bytes)), so that a client cannot make long lines.
std::string ClientText(std::string_view text);

}  // namespace unitscope::logging
