#pragma once

#include <string>
#include <string_view>

#include "systemd/value.h"

namespace unitscope::systemd {

// The text form of a D-Bus value in the GVariant-like notation of godbus's Variant.String():
// strings quoted Go-style ("\"simple\""), type-ambiguous values prefixed with their signature
// ("@t 5", "@u 7", "@o \"/x\"", "@ay [0x1]"), containers as [..] and {k: v}.
std::string VariantText(const Value& value);

// Go's strconv.Quote: double quotes around, backslash escapes for quote, backslash and
// non-printable characters, \x for bytes that are not UTF-8.
std::string QuoteGo(std::string_view text);

}  // namespace unitscope::systemd
