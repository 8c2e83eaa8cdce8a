/*
 * Collects the systemd families from the system manager, one collector for a family and those read
 * in the same pass. The constructor settles which families take part and which descriptors get a
 * manager label; Collect then opens a connection, and CollectFrom picks the boot stage, watchdog
 * or per-unit reader by the family's kind. Per-unit families go from the unit list through the
 * selection to the property reads.
 */
#include "systemd/systemd_metric.h"

#include <utility>

#include <fmt/format.h>

#include "systemd/boot_stage_timestamps.h"
#include "systemd/collectors.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_list.h"
#include "systemd/unit_selection.h"
#include "systemd/watchdog_metrics.h"

namespace unitscope::systemd {

void AddFamiliesReadWith(const SystemdFamily& family, const FamilySwitches& switches,
                         std::vector<std::shared_ptr<const metrics::baseMetrics>>& bases,
                         std::vector<FamilyReadWith>& read_with) {
  for (const SystemdFamily* other : FamiliesReadWith(family)) {
    if (!switches.Enabled(other->family_switch)) continue;
    bases.push_back(metrics::baseMetrics::New(std::string(other->name), std::string(other->help),
                                              other->labels));
    // The raw pointer aims at the descriptor, not at the vector's element, so it survives growth
    // of `bases`; it is good only as long as `bases` keeps its owner.
    read_with.push_back({other, bases.back().get()});
  }
}

SystemdMetric::SystemdMetric(std::shared_ptr<const metrics::baseMetrics> base,
                             const SystemdFamily& family, SystemdMetricOptions options)
    : base(std::move(base)), family(family), options(std::move(options)) {
  // The parameter `options` has been moved from and hides the member of that name, hence
  // `this->options`. This must run before the labels are set up, which go through read_with_bases.
  AddFamiliesReadWith(family, this->options.families, read_with_bases, read_with);
  // The boot stages and the watchdog are the host's, and only the system manager has them.
  if (this->options.manager_label && family.kind == FamilyKind::kPerUnit) {
    manager_labelled.Add(*this->base->desc);
    for (const auto& other : read_with_bases) manager_labelled.Add(*other->desc);
  }
}

void SystemdMetric::Collect(metrics::SampleSink& sink) {
  auto bus = OpenForCollection(options.connect, sink);
  if (!bus) return;
  // What the calls did is told on every way out; the connection closes with `bus`.
  ReadAsSystemManager(manager_labelled, sink,
                      [&](metrics::SampleSink& out) { CollectFrom(*bus, out); });
  // Asked for only after the reads, so that the outcome covers all calls of this collection.
  sink.NoteOutcome(bus->outcome());
}

void SystemdMetric::CollectFrom(Bus& bus, metrics::SampleSink& sink) const {
  // The host-wide kinds return from their case; only per-unit families go on to the unit list.
  switch (family.kind) {
    case FamilyKind::kBootStages:
      return collectBootStageTimestamps(bus, sink, *base, family);
    case FamilyKind::kWatchdogEnabled:
    case FamilyKind::kWatchdogProperty:
      return collectWatchdogMetrics(bus, sink, *base, family);
    case FamilyKind::kPerUnit:
      break;
  }
  auto units = ListUnitsForCollection(bus, sink);
  if (!units) return;
  // The selection is applied before any property is read, so units it leaves out are not handed to
  // the reader.
  const auto selected = filterUnits(units->rows(), *options.units.include, *options.units.exclude);
  collectUnitMetrics(bus, sink, *base, family, selected, options.read_window, read_with,
                     options.wall_minus_monotonic_us());
}

std::shared_ptr<SystemdMetric> NewSystemdMetric(const SystemdFamily& family,
                                                SystemdMetricOptions options) {
  // The descriptor copies the row's texts, but the collector refers to the row itself, which must
  // therefore outlive it.
  auto base =
      metrics::baseMetrics::New(std::string(family.name), std::string(family.help), family.labels);
  return std::make_shared<SystemdMetric>(std::move(base), family, std::move(options));
}

Result<std::shared_ptr<SystemdMetric>> NewSystemdMetric(std::string name, std::string help,
                                                        std::vector<std::string> labels,
                                                        SystemdMetricOptions options) {
  auto family = FindSystemdFamily(name);
  if (!family) return family.error();
  // The row's decoding fills exactly its own labels.
  if (labels != (*family)->labels) {
    // Order counts as well as names: a row labelled [name, type] refuses [type, name].
    return Error{fmt::format("systemd family {} has the labels [{}], not [{}]", name,
                             fmt::join((*family)->labels, ", "), fmt::join(labels, ", "))};
  }
  auto base = metrics::baseMetrics::New(std::move(name), std::move(help), std::move(labels));
  // The first star unwraps the result and the second follows the pointer to the table's row.
  return std::make_shared<SystemdMetric>(std::move(base), **family, std::move(options));
}

void RegisterSystemdFamilies(metrics::Registry& registry, const SystemdMetricOptions& options) {
  for (const SystemdFamily& family : SystemdFamilies()) {
    // A family with `read_with` set gets no collector of its own here; the constructor of the
    // collector it is read with adds it, which keeps it from being registered twice.
    if (!options.families.Enabled(family.family_switch) || !family.read_with.empty()) continue;
    registry.Register(NewSystemdMetric(family, options));
  }
}

}  // namespace unitscope::systemd
