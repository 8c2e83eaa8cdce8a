#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

#include "common/result.h"

namespace unitscope::systemd {

// A D-Bus value with its type. Readers accept exactly the type they expect, so the accessors
// answer only for that exact signature: Uint64() is empty for an "x" even when it fits.
struct Value {
  // The complete type signature of this value, e.g. "t", "s", "(ttt)", "a{sv}".
  std::string signature;
  // Unsigned integers (y q u t) as uint64; signed ones (n i x h) as int64; strings, object paths
  // and signatures as text; structures, arrays, dict entries and variants as their members.
  std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<Value>> data;

  std::optional<uint64_t> Uint64() const;
  std::optional<uint32_t> Uint32() const;
  std::optional<int32_t> Int32() const;
  const std::string* Text() const;
  // The members of a structure, in order; empty for any other type.
  const std::vector<Value>* Members() const;
};

// Reads the next complete value of the message.
Result<Value> ReadValue(sd_bus_message* message);

// Reads a Properties.Get reply: one variant, whose content is the value.
Result<Value> ReadVariantReply(sd_bus_message* reply);

}  // namespace unitscope::systemd
