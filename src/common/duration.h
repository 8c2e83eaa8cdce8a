#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"

namespace unitscope {

// Reads a duration as Go's time.ParseDuration does: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), as in "1.5h",
// "2m30s" or "-300ms"; "0" alone needs no unit. A value beyond the signed 64-bit nanosecond
// range is an error, never a wrapped value. Locale-free.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace unitscope
