#include "server/register_prometheus.h"

#include <memory>

#include "metrics/registry.h"

namespace unitscope::server {

void RegisterPrometheus(metrics::PrometheusRegistry& registry) {
  // The global Registry lives as long as the process; the Prometheus registry only refers to it.
  std::shared_ptr<metrics::Collector> global(&metrics::GlobalRegistry(),
                                             [](metrics::Collector*) {});
  if (Status registered = registry.Register(std::move(global)); !registered) {
    Fatal(registered.error().text);
  }
}

}  // namespace unitscope::server
