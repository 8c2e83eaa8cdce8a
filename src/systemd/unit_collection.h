#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "metrics/base_metrics.h"
#include "metrics/sample.h"
#include "systemd/bus.h"
#include "systemd/family_table.h"
#include "systemd/unit_list.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// The active states a unit state sample is given for, whichever the unit is in.
inline constexpr std::array<std::string_view, 5> kUnitStates = {
    "active", "activating", "deactivating", "inactive", "failed"};

// The sample value of a read, and for kText its text; nothing when the value has another type
// than the route takes, or is the no-value marker where that means "none".
std::optional<double> DecodeUnitValue(Decode decode, const Value& value, std::string_view& text);

// The sample value of kWallOrMonotonicMicroseconds from the "t" of its two reads (empty for a
// failed read or another type), with the wall clock's lead over the monotonic clock in
// microseconds; nothing when either read gave no "t" or neither has a value.
std::optional<double> DecodeWallOrMonotonic(std::optional<uint64_t> wall,
                                            std::optional<uint64_t> monotonic,
                                            int64_t wall_minus_monotonic_us);

// The sample value of kExitStatusByCode from the "i" of its two reads (empty for a failed read or
// another type), with how the process ended in `how`; nothing while it never ran.
std::optional<double> DecodeExitStatus(std::optional<int32_t> code, std::optional<int32_t> status,
                                       std::string_view& how);

// The sample value of a decoding that takes two reads, from their values (null for a failed
// read), and its text; nothing when they give none.
std::optional<double> DecodeTwoReads(Decode decode, const Value* first, const Value* second,
                                     int64_t wall_minus_monotonic_us, std::string_view& text);

// The wall clock's lead over the monotonic clock now, in microseconds.
int64_t WallMinusMonotonicMicroseconds();

// A family read in another's pass, with the descriptor its samples go to.
struct FamilyReadWith {
  const SystemdFamily* family = nullptr;
  const metrics::baseMetrics* base = nullptr;
};

// Runs the family's row, and those of the families read with it, for every unit with at most
// `window` reads in flight; samples come out in unit order whatever the window. Monotonic times
// go on the wall clock with the clocks' offset given, or taken once when none is.
void collectUnitMetrics(Bus& bus, metrics::SampleSink& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window, std::span<const FamilyReadWith> read_with = {},
                        std::optional<int64_t> wall_minus_monotonic_us = std::nullopt);

}  // namespace unitscope::systemd
