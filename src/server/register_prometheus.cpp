#include "server/register_prometheus.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "metrics/registry.h"

namespace unitscope::server {

void RegisterPrometheus(metrics::PrometheusRegistry& registry) {
  // The global Registry lives as long as the process; the Prometheus registry only refers to it.
  std::shared_ptr<metrics::Collector> global(&metrics::GlobalRegistry(),
                                             [](metrics::Collector*) {});
  if (Status registered = registry.Register(std::move(global)); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().text.c_str());
    std::abort();
  }
}

}  // namespace unitscope::server
