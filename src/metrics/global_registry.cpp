#include "metrics/global_registry.h"

#include <chrono>
#include <mutex>

#include "metrics/scrape_record.h"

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
  ScrapeRecord record;
  ScopedScrapeRecord current(record);
  for (const auto& metric : GetMetrics()) {
    // Past the deadline what was read is the answer; a collector that would ask the bus is left
    // out, and counted as failed.
    if (sink.Expired() && metric->CallsTheBus()) {
      if (const std::string_view name = metric->Name(); !name.empty()) {
        record.runs.push_back({name, 0, false});
      }
      continue;
    }
    record.current_failed = false;
    const auto start = std::chrono::steady_clock::now();
    metric->Collect(sink);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (const std::string_view name = metric->Name(); !name.empty()) {
      record.runs.push_back({name, took.count(), !record.current_failed});
    }
  }
}

Registry& GlobalRegistry() {
  // Never destroyed: scrapes still running at exit may use it.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace unitscope::metrics
