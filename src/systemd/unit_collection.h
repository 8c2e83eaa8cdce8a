#pragma once

#include <cstddef>
#include <vector>

#include "metrics/base_metrics.h"
#include "metrics/sample_stream.h"
#include "systemd/bus.h"
#include "systemd/families.h"
#include "systemd/unit_list.h"

namespace unitscope::systemd {

// Runs the family's row for every unit with at most `window` reads in flight; samples come out
// in unit order whatever the window.
void collectUnitMetrics(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window);

}  // namespace unitscope::systemd
