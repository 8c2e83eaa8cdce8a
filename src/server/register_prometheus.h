#pragma once

#include "metrics/prometheus_registry.h"

namespace unitscope::server {

// Makes the global Registry the given registry's collector. A refusal is a programming error
// and stops the process.
void RegisterPrometheus(metrics::PrometheusRegistry& registry);

}  // namespace unitscope::server
