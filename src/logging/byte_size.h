#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace unitscope::logging {

// A byte count written as a number and an optional unit: "10MB" (10 * 1000^2), "10MiB"
// (10 * 1024^2), "1.5 GB", "1,000kb", "512". Units b, k..e with an optional b (powers of 1000)
// and ki..ei with an optional b (powers of 1024), in any letter case. The result fits a signed
// 64-bit count; anything larger is "too large".
Result<int64_t> ParseByteSize(std::string_view text);

}  // namespace unitscope::logging
