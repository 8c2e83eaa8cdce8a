#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "systemd/value.h"

namespace unitscope::systemd {

// The text form of a D-Bus value in the GVariant-like notation of godbus's Variant.String():
// strings quoted Go-style ("\"simple\""), type-ambiguous values prefixed with their signature
// ("@t 5", "@u 7", "@o \"/x\"", "@ay [0x1]"), containers as [..] and {k: v}.
std::string VariantText(const Value& value);

// Removes one trailing, then one leading double quote from a manager property's text form.
std::string StripQuotes(std::string_view text);

// Reads a microsecond count in text form ("@t 1500000") as seconds: leading '@', 't' and blanks
// are dropped, the rest must be a whole floating-point number.
std::optional<double> ParseMicroseconds(std::string_view text);

}  // namespace unitscope::systemd
