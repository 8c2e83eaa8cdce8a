#pragma once

#include <string_view>

#include "metrics/base_metrics.h"
#include "metrics/sample_stream.h"
#include "systemd/bus.h"

namespace unitscope::systemd {

// The hardware watchdog that the manager drives.
void collectWatchdogMetrics(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                            std::string_view family_name);

}  // namespace unitscope::systemd
