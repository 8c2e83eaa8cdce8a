#include "systemd/systemd_metric.h"

#include <utility>

#include <fmt/format.h>

#include "systemd/boot_stage_timestamps.h"
#include "systemd/collector_output.h"
#include "systemd/families.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_list.h"
#include "systemd/unit_selection.h"
#include "systemd/watchdog_metrics.h"

namespace unitscope::systemd {

SystemdMetric::SystemdMetric(std::shared_ptr<const metrics::baseMetrics> base, std::string name,
                             SystemdMetricOptions options)
    : base(std::move(base)), name(std::move(name)), options(std::move(options)) {}

void SystemdMetric::Collect(metrics::SampleStream& sink) {
  auto bus = options.connect();
  if (!bus) {
    PrintCollectorLine(fmt::format("couldn't get dbus connection: {}\n", bus.error().text));
    return;
  }
  // The connection closes with `bus` on every way out.
  const SystemdFamily* family = FindSystemdFamily(name);
  const FamilyKind kind = family != nullptr ? family->kind : FamilyKind::kPerUnit;
  if (kind == FamilyKind::kBootStages) return collectBootStageTimestamps(*bus, sink, *base, name);
  if (kind == FamilyKind::kWatchdog) return collectWatchdogMetrics(*bus, sink, *base, name);

  auto units = ListUnits(*bus);
  if (!units) {
    PrintCollectorLine(
        fmt::format("could not get list of systemd units from dbus: {}\n", units.error().text));
    return;
  }
  if (family == nullptr) return;
  const auto selected = filterUnits(*units, IncludeUnitPattern(), ExcludeUnitPattern());
  collectUnitMetrics(*bus, sink, *base, *family, selected, options.read_window);
}

std::shared_ptr<SystemdMetric> NewSystemdMetric(std::string name, std::string help,
                                                std::vector<std::string> labels,
                                                SystemdMetricOptions options) {
  auto base = metrics::baseMetrics::New(name, std::move(help), std::move(labels));
  return std::make_shared<SystemdMetric>(std::move(base), std::move(name), std::move(options));
}

void RegisterSystemdFamilies(metrics::Registry& registry, const SystemdMetricOptions& options) {
  for (const SystemdFamily& family : SystemdFamilies()) {
    registry.Register(NewSystemdMetric(std::string(family.name), std::string(family.help),
                                       family.labels, options));
  }
}

}  // namespace unitscope::systemd
