#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"

namespace unitscope {

// Reads a duration as Go's time.ParseDuration does: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), as in 1h30m or
// 1.5s; "0" alone needs no unit. Locale-free. A value beyond int64 nanoseconds is an error,
// never wrapped.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace unitscope
