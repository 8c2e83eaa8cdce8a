/*
 * Registers the collectors that the options ask for and holds the helpers that open the bus and
 * list units for a collection. Registration fills in a local copy of the systemd options, which
 * the unit families, manager state, pressure group and user managers all receive, so its fields
 * must be set before the first of them registers. The helpers turn a failure into a printed line,
 * an outcome on the sink and an empty optional.
 */
#include "systemd/collectors.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"
#include "systemd/cgroup_files.h"
#include "systemd/manager_state.h"
#include "systemd/unit_pressure.h"

namespace unitscope::systemd {

void RegisterCollectors(metrics::Registry& registry, const CollectorOptions& options) {
  const FamilySwitches& switches = options.systemd.families;
  if (switches.resolved != OnOffAuto::kOff) {
    ResolvedCollectorOptions resolved = options.resolved;
    // kAuto sets this to true and kOn to false; kOff never gets here.
    resolved.only_when_present = switches.resolved == OnOffAuto::kAuto;
    RegisterResolvedCollectors(registry, resolved);
  }
  SystemdMetricOptions systemd = options.systemd;
  systemd.manager_label = options.user_managers.enabled;
  if (switches.unit_pressure) {
    systemd.cgroup_root = options.cgroup_root;
    // A configured path wins, and the mount table is read only without one. No mount found gives
    // an empty root, which is warned about below while the group is still registered.
    if (systemd.cgroup_root.empty()) systemd.cgroup_root = FindCgroup2MountOfProcess().value_or("");
    if (systemd.cgroup_root.empty()) {
      logging::Log(logging::Level::kWarning,
                   "systemd.unit_pressure is on but no cgroup2 file system is mounted (cgroup v1 "
                   "alone): the unit pressure families stay empty");
    }
  }
  RegisterSystemdFamilies(registry, systemd);
  if (switches.manager_state) {
    registry.Register(std::make_shared<ManagerStateCollector>(
        systemd.connect, systemd.manager_label, switches.unit_details));
  }
  if (switches.unit_pressure) registry.Register(std::make_shared<UnitPressureCollector>(systemd));
  // Last of the bus collectors: a hung user manager holds its collection to the deadline, and
  // whatever ran after it would be cut, the system manager's part with it.
  if (options.user_managers.enabled) {
    WarnIfUserManagersOutOfReach(geteuid());
    registry.Register(std::make_shared<UserManagersCollector>(systemd, options.user_managers));
  }
}

void PrintCollectorLine(std::string_view line) {
  // One write per line, so lines of concurrent scrapes do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is fully buffered when it is a pipe or a file, so without the flush the line
  // could wait there unseen.
  std::fflush(stdout);
}

std::optional<Bus> OpenForCollection(const BusTarget& target, metrics::SampleSink& sink) {
  auto bus = OpenForScrape(target, sink.Deadline());
  if (bus) return std::move(*bus);
  PrintCollectorLine(fmt::format("couldn't get dbus connection: {}\n", bus.error().text));
  // The empty optional carries no reason, so the outcome has to reach the sink before the error is
  // dropped.
  sink.NoteOutcome(OutcomeOf(bus.error()));
  return std::nullopt;
}

std::optional<UnitList> ListUnitsForCollection(Bus& bus, metrics::SampleSink& sink) {
  auto units = ListUnits(bus);
  if (units) return std::move(*units);
  PrintCollectorLine(
      fmt::format("could not get list of systemd units from dbus: {}\n", units.error().text));
  sink.NoteOutcome(OutcomeOf(units.error()));
  return std::nullopt;
}

}  // namespace unitscope::systemd
