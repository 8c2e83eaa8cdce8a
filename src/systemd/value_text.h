#pragma once

#include <string>
#include <string_view>

#include "systemd/value.h"

namespace unitscope::systemd {

// The text form of a D-Bus value in the GVariant-like notation of godbus's Variant.String():
// strings quoted Go-style ("\"simple\""), type-ambiguous values prefixed with their signature
// ("@t 5", "@u 7", "@o \"/x\"", "@ay [0x1]"), containers as [..] and {k: v}.
std::string VariantText(const Value& value);

}  // namespace unitscope::systemd
