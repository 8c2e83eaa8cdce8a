#pragma once

#include "metrics/base_metrics.h"
#include "metrics/sample_stream.h"
#include "systemd/bus.h"
#include "systemd/families.h"

namespace unitscope::systemd {

// The boot timeline, stage by stage, from the manager's timestamp properties.
void collectBootStageTimestamps(Bus& bus, metrics::SampleStream& sink,
                                const metrics::baseMetrics& base, const SystemdFamily& family);

}  // namespace unitscope::systemd
