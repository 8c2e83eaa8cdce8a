#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "systemd/bus.h"
#include "systemd/manager_label.h"
#include "systemd/unit_list.h"

namespace unitscope::systemd {

// The states the manager's SystemState takes, each always given a sample.
inline constexpr std::array<std::string_view, 8> kManagerStates = {
    "initializing", "starting", "running", "degraded",
    "maintenance",  "stopping", "offline", "unknown"};

// The descriptors of the manager state group.
struct ManagerStateFamilies {
  std::shared_ptr<const metrics::baseMetrics> state, failed_units, queued_jobs, version;
  // systemd_units, with systemd.unit_details; null without.
  std::shared_ptr<const metrics::baseMetrics> units;

  static ManagerStateFamilies New(bool unit_counts = false);
  // Adds the twin of each family's descriptor that carries the manager label.
  void AddTwins(ManagerLabelled& twins) const;
};

// Reads the group's four manager properties on `bus`, one call each. A read that fails leaves
// its family out without a word; the connection knows of it.
void ReadManagerState(Bus& bus, metrics::SampleSink& sink, const ManagerStateFamilies& families);

// systemd_units from a unit list, before any unit selection: a sample for each of the unit
// states, and one for any other state a unit is in. Nothing without the family.
void CountUnitStates(metrics::SampleSink& sink, const ManagerStateFamilies& families,
                     const std::vector<UnitEntry>& units);

// The manager's own state: systemd_manager_state, systemd_failed_units, systemd_queued_jobs and
// systemd_version_info, one property read each on one connection per collection. A read that
// fails leaves its family out; only a connection that fails prints the failure line. With
// `manager_label`, the samples carry manager="system". With `unit_counts`, systemd_units too, from
// one unit list more on the same connection.
class ManagerStateCollector : public metrics::Metric {
 public:
  explicit ManagerStateCollector(BusTarget connect, bool manager_label = false,
                                 bool unit_counts = false);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return "systemd_manager_state"; }

 private:
  void ReadAll(Bus& bus, metrics::SampleSink& sink) const;

  BusTarget connect_;
  ManagerStateFamilies families_;
  ManagerLabelled labelled_;
};

}  // namespace unitscope::systemd
