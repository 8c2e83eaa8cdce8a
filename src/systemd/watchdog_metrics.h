#pragma once

#include "metrics/base_metrics.h"
#include "metrics/sample.h"
#include "systemd/bus.h"
#include "systemd/families.h"

namespace unitscope::systemd {

// The hardware watchdog that the manager drives.
void collectWatchdogMetrics(Bus& bus, metrics::SampleSink& sink, const metrics::baseMetrics& base,
                            const SystemdFamily& family);

}  // namespace unitscope::systemd
