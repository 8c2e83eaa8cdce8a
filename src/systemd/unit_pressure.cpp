/*
 * Turns the control group path of each selected unit into OOM kill, memory limit and pressure
 * samples. A collection opens a bus connection, lists and filters the units, then works in two
 * passes: the first asks the manager for each unit's ControlGroup, the second reads the cgroup
 * files under those paths. The passes share one vector of paths indexed like the unit list, where
 * an empty string means nothing to read. Problems with the files are counted over the second pass
 * and end up in one rate-limited log line.
 */
#include "systemd/unit_pressure.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging/client_text.h"
#include "logging/line_budget.h"
#include "logging/logger.h"
#include "systemd/cgroup_files.h"
#include "systemd/collectors.h"
#include "systemd/family_table.h"
#include "systemd/property_pipeline.h"
#include "systemd/property_read.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

constexpr double kMicrosecondsPerSecond = 1e6;

// The interface with the unit's ControlGroup; empty for a unit without a control group.
std::string_view ControlGroupInterface(std::string_view unit_name) {
  // The first kind whose suffix ends the name wins; a name that matches none falls through to the
  // empty view, which makes the caller skip the read.
  for (const ControlGroupKind& kind : kControlGroupKinds) {
    if (unit_name.ends_with(kind.suffix)) return kind.interface;
  }
  return {};
}

// A cgroup file that stays broken would otherwise write its line on every scrape.
logging::LineBudget& ProblemLines() {
  // One budget for the whole process, one line a minute, so all collections draw on it together.
  static logging::LineBudget budget(1, std::chrono::minutes(1));
  return budget;
}

void LogProblem(std::string message) {
  // The level is checked before a line is taken, so a message that would not be written anyway
  // does not use up the budget.
  if (!logging::Logger::Instance().Enabled(logging::Level::kWarning)) return;
  const std::optional<uint64_t> left_out = ProblemLines().Take();
  if (!left_out) return;
  if (*left_out > 0) message += fmt::format(" ({} such lines left out before)", *left_out);
  logging::Log(logging::Level::kWarning, message);
}

}  // namespace

UnitPressureFamilies UnitPressureFamilies::New() {
  using metrics::Kind;
  // The order must follow the member declarations: oom_kills, waiting, stalled, memory_max. All
  // four have the same type, so a swap would compile and send samples to the wrong family.
  return {
      metrics::baseMetrics::New("systemd_unit_oom_kills_total",
                                "Processes of the unit that the kernel's OOM killer killed.",
                                {"name", "type"}, Kind::kCounter),
      metrics::baseMetrics::New("systemd_unit_pressure_waiting_seconds_total",
                                "Time in seconds that some of the unit's tasks waited for the "
                                "resource (pressure stall information, some).",
                                {"name", "type", "resource"}, Kind::kCounter),
      metrics::baseMetrics::New("systemd_unit_pressure_stalled_seconds_total",
                                "Time in seconds that all of the unit's non-idle tasks stalled on "
                                "the resource at once (pressure stall information, full).",
                                {"name", "type", "resource"}, Kind::kCounter),
      metrics::baseMetrics::New("systemd_unit_memory_max_bytes",
                                "Memory limit of the unit's cgroup in bytes (memory.max), past "
                                "which the kernel's OOM killer acts; no sample without a limit.",
                                {"name", "type"}),
  };
}

void UnitPressureFamilies::AddTwins(ManagerLabelled& twins) const {
  for (const auto* family : {&oom_kills, &waiting, &stalled, &memory_max})
    twins.Add(*(*family)->desc);
}

void CollectUnitPressure(Bus& bus, metrics::SampleSink& sink, const UnitPressureFamilies& families,
                         const std::vector<UnitEntry>& units, size_t window,
                         const std::string& cgroup_root) {
  // Stays index for index with `units`: replies are stored by step number and the file pass looks
  // them up by the same number.
  std::vector<std::string> groups(units.size());
  bool any = false;
  auto request = [&](size_t i, PropertyRequest& next) {
    const std::string_view interface = ControlGroupInterface(units[i].name);
    // Returning false makes no read for this step; its delivery then has a null reply and leaves
    // the group empty.
    if (interface.empty()) return false;
    next.SetUnitProperty(units[i].name, interface, "ControlGroup");
    return true;
  };
  // A failed read, or a value of another type, leaves the unit out without a word; an inactive
  // unit has the empty path.
  auto deliver = [&](size_t i, const Result<Value>* reply) {
    if (reply == nullptr || !reply->ok()) return;
    if (const std::string* path = reply->value().Text(); path != nullptr && !path->empty()) {
      groups[i] = *path;
      any = true;
    }
  };
  ReadProperties(bus, units.size(), window, request, deliver);
  // With no path at all the hierarchy is not opened, so a failure to open it is logged only when
  // there was something to read.
  if (!any) return;

  auto root = CgroupRoot::Open(cgroup_root);
  if (!root) {
    LogProblem("systemd.unit_pressure: cannot open the cgroup hierarchy: " + root.error().text);
    return;
  }
  size_t problems = 0;
  std::string first;
  for (size_t i = 0; i < units.size(); ++i) {
    if (groups[i].empty()) continue;
    // Checked before each unit that has a group. The break keeps the samples already given and
    // still reaches the log line for the problems met so far.
    if (sink.Expired()) {
      sink.NoteOutcome(metrics::Outcome::kCutByDeadline);
      break;
    }
    const CgroupFigures figures = root->Read(groups[i]);
    // The count goes up only for a unit with a problem, and the text is kept only while the count
    // was 0: with three broken units it ends at 3 and `first` describes the earliest.
    if (!figures.problem.empty() && problems++ == 0) {
      first = fmt::format("{}: {}", logging::ClientText(groups[i]), figures.problem);
    }
    const std::string_view name = units[i].name;
    const std::string_view type = unitType(name);
    // A problem does not skip the unit: each figure that was obtained still gives its sample.
    if (figures.oom_kills) {
      families.oom_kills->collect(sink, {name, type}, static_cast<double>(*figures.oom_kills));
    }
    if (figures.memory_max) {
      families.memory_max->collect(sink, {name, type}, static_cast<double>(*figures.memory_max));
    }
    // The index serves both the resource names and the unit's totals, so the two must keep the
    // same order.
    for (size_t r = 0; r < std::size(kPressureResources); ++r) {
      const std::optional<PressureTotals>& totals = figures.pressure[r];
      if (!totals) continue;
      // The totals are in microseconds: 2500000 gives 2.5 seconds.
      families.waiting->collect(sink, {name, type, kPressureResources[r]},
                                static_cast<double>(totals->some_us) / kMicrosecondsPerSecond);
      // The full total is optional on its own, so a resource can have a waiting sample and no
      // stalled one.
      if (totals->full_us) {
        families.stalled->collect(sink, {name, type, kPressureResources[r]},
                                  static_cast<double>(*totals->full_us) / kMicrosecondsPerSecond);
      }
    }
  }
  if (problems > 0) {
    LogProblem(fmt::format(
        "systemd.unit_pressure: cgroup files of {} unit(s) could not be read, the first {}",
        problems, first));
  }
}

UnitPressureCollector::UnitPressureCollector(SystemdMetricOptions options)
    : options_(std::move(options)), families_(UnitPressureFamilies::New()) {
  // The twins are added once here, before any collection hands `labelled_` to ReadAsSystemManager;
  // without the option it stays as constructed.
  if (options_.manager_label) families_.AddTwins(labelled_);
}

void UnitPressureCollector::Collect(metrics::SampleSink& sink) {
  // No cgroup2 mount, as the start-up warning said: nothing to ask the manager for.
  if (options_.cgroup_root.empty()) return;
  auto bus = OpenForCollection(options_.connect, sink);
  if (!bus) return;
  if (auto units = ListUnitsForCollection(*bus, sink)) {
    // The selected entries hold views into the reply that `units` owns, so `units` must outlive
    // the whole read below. Both filters are dereferenced and must be set.
    const auto selected =
        filterUnits(units->rows(), *options_.units.include, *options_.units.exclude);
    ReadAsSystemManager(labelled_, sink, [&](metrics::SampleSink& out) {
      CollectUnitPressure(*bus, out, families_, selected, options_.read_window,
                          options_.cgroup_root);
    });
  }
  // Also reached when the listing failed, so the connection's outcome is noted for every
  // collection that got a connection.
  sink.NoteOutcome(bus->outcome());
}

}  // namespace unitscope::systemd
