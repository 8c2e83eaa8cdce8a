#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace unitscope::systemd {

// Removes one trailing, then one leading double quote from a manager property's text form.
std::string StripQuotes(std::string_view text);

// Reads a microsecond count in text form ("@t 1500000") as seconds: leading '@', 't' and blanks
// are dropped, the rest must be a whole floating-point number.
std::optional<double> ParseMicroseconds(std::string_view text);

}  // namespace unitscope::systemd
