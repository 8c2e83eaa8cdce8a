#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "metrics/collector.h"

namespace unitscope::metrics {

// The exporter's ordered list of collectors, handed to the Prometheus registry as one collector.
// It announces no descriptors, so the gather checks samples without announced descriptors.
class Registry : public Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  // The list at this moment; later registrations do not show in it.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Runs every collector of the snapshot in registration order, without holding the lock. Each
  // gets a sink of its own that passes its samples on and keeps how it did; a collector sees how
  // the named ones before it did (SampleSink::EarlierRuns).
  void Collect(SampleSink& sink) override;
  void Describe(DescSink&) override {}

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

// The one process-wide Registry, filled at start-up before the Server exists.
Registry& GlobalRegistry();

}  // namespace unitscope::metrics
