#include "metrics/global_registry.h"

#include <mutex>

namespace unitscope::metrics {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Collect(SampleSink& sink) {
  for (const auto& metric : GetMetrics()) {
    if (sink.Expired()) return;
    metric->Collect(sink);
  }
}

Registry& GlobalRegistry() {
  // Never destroyed: scrapes still running at exit may use it.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace unitscope::metrics
