#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "systemd/bus.h"
#include "systemd/manager_label.h"

namespace unitscope::systemd {

// The states the manager's SystemState takes, each always given a sample.
inline constexpr std::array<std::string_view, 8> kManagerStates = {
    "initializing", "starting", "running", "degraded",
    "maintenance",  "stopping", "offline", "unknown"};

// The descriptors of the manager state group.
struct ManagerStateFamilies {
  std::shared_ptr<const metrics::baseMetrics> state, failed_units, queued_jobs, version;

  static ManagerStateFamilies New();
  // Adds the twin of each family's descriptor that carries the manager label.
  void AddTwins(ManagerLabelled& twins) const;
};

// Reads the group's four manager properties on `bus`, one call each. A read that fails leaves
// its family out without a word; the connection knows of it.
void ReadManagerState(Bus& bus, metrics::SampleSink& sink, const ManagerStateFamilies& families);

// The manager's own state: systemd_manager_state, systemd_failed_units, systemd_queued_jobs and
// systemd_version_info, one property read each on one connection per collection. A read that
// fails leaves its family out; only a connection that fails prints the failure line. With
// `manager_label`, the samples carry manager="system".
class ManagerStateCollector : public metrics::Metric {
 public:
  explicit ManagerStateCollector(BusTarget connect, bool manager_label = false);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return "systemd_manager_state"; }

 private:
  BusTarget connect_;
  ManagerStateFamilies families_;
  ManagerLabelled labelled_;
};

}  // namespace unitscope::systemd
