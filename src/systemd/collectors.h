#pragma once

#include "metrics/registry.h"
#include "systemd/resolved_collector.h"
#include "systemd/systemd_metric.h"

namespace unitscope::systemd {

struct CollectorOptions {
  ResolvedCollectorOptions resolved;
  SystemdMetricOptions systemd;
};

// Creates every collector and registers it, in the order a gather runs them: the nine resolver
// collectors, then the systemd families in table order.
void RegisterCollectors(metrics::Registry& registry, const CollectorOptions& options = {});

}  // namespace unitscope::systemd
