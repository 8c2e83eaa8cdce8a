#pragma once

#include <string>
#include <string_view>

namespace unitscope::metrics {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The text as Go's strconv.Quote writes it: double-quoted, invalid bytes as \xHH, control
// characters escaped, printable characters kept.
std::string GoQuote(std::string_view text);

}  // namespace unitscope::metrics
