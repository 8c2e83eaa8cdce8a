#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace unitscope::http {

struct RequestTarget {
  std::string path;  // percent-decoded
  std::string raw_query;
};

// Reads an origin-form ("/p?q"), absolute-form ("http://h/p?q"), asterisk ("*") or, for
// CONNECT, authority-form target. Anything else, or a malformed escape, is an error.
Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target);

}  // namespace unitscope::http
