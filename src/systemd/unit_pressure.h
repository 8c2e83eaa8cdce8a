#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "systemd/bus.h"
#include "systemd/manager_label.h"
#include "systemd/systemd_metric.h"
#include "systemd/unit_list.h"

namespace unitscope::systemd {

// The descriptors of the unit pressure group: counters, and the memory limit that the OOM kills
// are counted against.
struct UnitPressureFamilies {
  std::shared_ptr<const metrics::baseMetrics> oom_kills, waiting, stalled, memory_max;

  static UnitPressureFamilies New();
  // Adds the twin of each family's descriptor that carries the manager label.
  void AddTwins(ManagerLabelled& twins) const;
};

// The group's samples for the units: the ControlGroup of each service, scope and slice, read on
// `bus` with at most `window` reads in flight, then that cgroup's memory.events and pressure
// files under `cgroup_root`. The files are read after the bus pass, so that no file read holds a
// call in flight, and not once the sink's deadline has passed. A file that is not there gives
// no sample; one that cannot be read or parsed gives none either, and the collection logs at
// most one line about them, within a budget of its own.
void CollectUnitPressure(Bus& bus, metrics::SampleSink& sink, const UnitPressureFamilies& families,
                         const std::vector<UnitEntry>& units, size_t window,
                         const std::string& cgroup_root);

// systemd.unit_pressure: systemd_unit_oom_kills_total, systemd_unit_memory_max_bytes,
// systemd_unit_pressure_waiting_seconds_total and systemd_unit_pressure_stalled_seconds_total of
// the selected units, on a connection and a
// unit list of its own. Reads nothing when `options.cgroup_root` is empty (no cgroup2 mount).
class UnitPressureCollector : public metrics::Metric {
 public:
  explicit UnitPressureCollector(SystemdMetricOptions options);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return "systemd_unit_pressure"; }

 private:
  SystemdMetricOptions options_;
  UnitPressureFamilies families_;
  ManagerLabelled labelled_;
};

}  // namespace unitscope::systemd
