#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/base_metrics.h"
#include "metrics/sample.h"
#include "systemd/bus.h"
#include "systemd/families.h"
#include "systemd/unit_list.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// The sample value of a read, and for kText its text; nothing when the value has another type
// than the route takes, or is the no-value marker where that means "none".
std::optional<double> DecodeUnitValue(Decode decode, const Value& value, std::string_view& text);

// Runs the family's row for every unit with at most `window` reads in flight; samples come out
// in unit order whatever the window.
void collectUnitMetrics(Bus& bus, metrics::SampleSink& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window);

}  // namespace unitscope::systemd
