#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "systemd/bus.h"

namespace unitscope::systemd {

// The states the manager's SystemState takes, each always given a sample.
inline constexpr std::array<std::string_view, 8> kManagerStates = {
    "initializing", "starting", "running", "degraded",
    "maintenance",  "stopping", "offline", "unknown"};

// The manager's own state: systemd_manager_state, systemd_failed_units, systemd_queued_jobs and
// systemd_version_info, one property read each on one connection per collection. A read that
// fails leaves its family out; only a connection that fails prints the failure line.
class ManagerStateCollector : public metrics::Metric {
 public:
  explicit ManagerStateCollector(BusTarget connect);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return "systemd_manager_state"; }

 private:
  BusTarget connect_;
  std::shared_ptr<const metrics::baseMetrics> state_, failed_units_, queued_jobs_, version_;
};

}  // namespace unitscope::systemd
