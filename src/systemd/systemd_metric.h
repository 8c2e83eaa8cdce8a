#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "metrics/global_registry.h"
#include "systemd/bus.h"
#include "systemd/family_table.h"
#include "systemd/manager_label.h"
#include "systemd/property_pipeline.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {

struct SystemdMetricOptions {
  // Where a collection reaches the manager; tests point it at a private bus.
  BusTarget connect = SystemdManagerTarget();
  // Unit property reads in flight at once; 1 makes one call at a time.
  size_t read_window = kDefaultReadWindow;
  // Which units the per-unit families report.
  UnitSelection units = DefaultUnitSelection();
  // Which optional families are registered.
  FamilySwitches families;
  // The wall clock's lead over the monotonic clock in microseconds, taken once per per-unit
  // collection; tests fix it.
  int64_t (*wall_minus_monotonic_us)() = WallMinusMonotonicMicroseconds;
  // Whether the per-unit families carry the manager label, manager="system" here: set while
  // systemd.user_managers reads the user managers' units into the same families.
  bool manager_label = false;
  // The cgroup2 mount the unit pressure group reads below; empty: none, and it reads nothing.
  std::string cgroup_root;
};

// The families read in `family`'s pass that `switches` leave on: a descriptor of each is added
// to `bases`, which owns them, and its row to `read_with`.
void AddFamiliesReadWith(const SystemdFamily& family, const FamilySwitches& switches,
                         std::vector<std::shared_ptr<const metrics::baseMetrics>>& bases,
                         std::vector<FamilyReadWith>& read_with);

// The collector of one systemd family, and of the families read with it that the switches leave
// on. It holds their rows of the family table, resolved at registration. Every Collect opens its
// own manager connection and closes it before returning.
class SystemdMetric : public metrics::Metric {
 public:
  SystemdMetric(std::shared_ptr<const metrics::baseMetrics> base, const SystemdFamily& family,
                SystemdMetricOptions options);

  void Collect(metrics::SampleSink& sink) override;
  std::string_view Name() const override { return family.name; }

 private:
  void CollectFrom(Bus& bus, metrics::SampleSink& sink) const;

  std::shared_ptr<const metrics::baseMetrics> base;
  const SystemdFamily& family;
  SystemdMetricOptions options;
  std::vector<std::shared_ptr<const metrics::baseMetrics>> read_with_bases;
  std::vector<FamilyReadWith> read_with;
  ManagerLabelled manager_labelled;
};

// The collector of the family row.
std::shared_ptr<SystemdMetric> NewSystemdMetric(const SystemdFamily& family,
                                                SystemdMetricOptions options = {});

// The collector of the family of that name; a name that is not in the table, or label names
// other than the row's, are a registration error.
Result<std::shared_ptr<SystemdMetric>> NewSystemdMetric(std::string name, std::string help,
                                                        std::vector<std::string> labels,
                                                        SystemdMetricOptions options = {});

// Creates the systemd families that the switches leave on, in table order, and registers each
// right after its creation; a family read with another comes with that one's collector.
void RegisterSystemdFamilies(metrics::Registry& registry, const SystemdMetricOptions& options = {});

}  // namespace unitscope::systemd
