/*
 * Reports the state of the systemd manager and, if asked to, how many units are in each active
 * state. Collect opens a bus and has ReadAll emit through ReadAsSystemManager, which adds the
 * manager label when twins were built. ReadManagerState makes one property read per family, and
 * each stands alone: one that fails leaves out its own family and the rest still report.
 * CountUnitStates works on a unit list that the caller has fetched.
 */
#include "systemd/manager_state.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "systemd/collectors.h"
#include "systemd/property_read.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

Result<Value> ReadManager(Bus& bus, std::string_view property) {
  return GetProperty(bus, PropertyRequest{std::string(kSystemdBusName), std::string(kManagerPath),
                                          std::string(kManagerInterface), std::string(property)});
}

}  // namespace

ManagerStateFamilies ManagerStateFamilies::New(bool unit_counts) {
  ManagerStateFamilies families{
      metrics::baseMetrics::New(
          "systemd_manager_state",
          "Systemd manager state as systemctl is-system-running reports it, 1 for the current one",
          {"state"}),
      metrics::baseMetrics::New("systemd_failed_units", "Number of units in the failed state", {}),
      metrics::baseMetrics::New("systemd_queued_jobs",
                                "Number of jobs queued in the systemd manager", {}),
      metrics::baseMetrics::New("systemd_version_info",
                                "Version of the running systemd manager, always 1", {"version"}),
      nullptr,
  };
  // A null units is the only record that the counts are off; AddTwins, CountUnitStates and ReadAll
  // all test for it.
  if (unit_counts) {
    families.units = metrics::baseMetrics::New("systemd_units",
                                               "Number of units in each active state", {"state"});
  }
  return families;
}

void ManagerStateFamilies::AddTwins(ManagerLabelled& twins) const {
  // Every family emitted through a ManagerLabelSink has to be in this list, since its Emit calls
  // Fatal for a descriptor without a twin.
  for (const auto* family : {&state, &failed_units, &queued_jobs, &version, &units}) {
    if (*family) twins.Add(*(*family)->desc);
  }
}

void ReadManagerState(Bus& bus, metrics::SampleSink& sink, const ManagerStateFamilies& families) {
  // A reply that is not text counts as no answer: the family is then absent, rather than 0 for
  // every state.
  if (auto state = ReadManager(bus, "SystemState"); state && state->Text() != nullptr) {
    const std::string& current = *state->Text();
    for (std::string_view known : kManagerStates) {
      families.state->collect(sink, {known}, known == current ? 1 : 0);
    }
    // A state this list does not know yet still shows which one the manager is in.
    if (std::find(kManagerStates.begin(), kManagerStates.end(), current) == kManagerStates.end()) {
      families.state->collect(sink, {current}, 1);
    }
  }
  // The second test asks whether the reply has the right type, not whether it is above zero, so no
  // failed units is reported as 0.
  if (auto failed = ReadManager(bus, "NFailedUnits"); failed && failed->Uint32()) {
    families.failed_units->collect(sink, {}, *failed->Uint32());
  }
  if (auto jobs = ReadManager(bus, "NJobs"); jobs && jobs->Uint32()) {
    families.queued_jobs->collect(sink, {}, *jobs->Uint32());
  }
  if (auto version = ReadManager(bus, "Version"); version && version->Text() != nullptr) {
    families.version->collect(sink, {*version->Text()}, 1);
  }
}

void CountUnitStates(metrics::SampleSink& sink, const ManagerStateFamilies& families,
                     const std::vector<UnitEntry>& units) {
  if (!families.units) return;
  std::array<size_t, kUnitStates.size()> known{};
  // A state systemd has beyond the five (reloading, refreshing), so that the counts add up to
  // the list; views into the list, which outlives the samples' emission.
  std::map<std::string_view, size_t> other;
  // Units that are active, active and reloading give active 2, reloading 1 and 0 for each other
  // known state, three in all. A known state is reported even at 0, one from the map only while a
  // unit is in it.
  for (const UnitEntry& unit : units) {
    const auto* at = std::find(kUnitStates.begin(), kUnitStates.end(), unit.active_state);
    if (at != kUnitStates.end()) {
      ++known[at - kUnitStates.begin()];
    } else {
      ++other[unit.active_state];
    }
  }
  for (size_t i = 0; i < kUnitStates.size(); ++i) {
    families.units->collect(sink, {kUnitStates[i]}, static_cast<double>(known[i]));
  }
  for (const auto& [state, count] : other) {
    families.units->collect(sink, {state}, static_cast<double>(count));
  }
}

ManagerStateCollector::ManagerStateCollector(BusTarget connect, bool manager_label,
                                             bool unit_counts)
    : connect_(std::move(connect)), families_(ManagerStateFamilies::New(unit_counts)) {
  // Without the label labelled_ stays empty, which is how ReadAsSystemManager knows to pass
  // samples on unchanged.
  if (manager_label) families_.AddTwins(labelled_);
}

void ManagerStateCollector::Collect(metrics::SampleSink& sink) {
  auto bus = OpenForCollection(connect_, sink);
  if (!bus) return;
  ReadAsSystemManager(labelled_, sink, [&](metrics::SampleSink& out) { ReadAll(*bus, out); });
  sink.NoteOutcome(bus->outcome());
}

void ManagerStateCollector::ReadAll(Bus& bus, metrics::SampleSink& sink) const {
  ReadManagerState(bus, sink, families_);
  if (!families_.units) return;
  // Like the other reads of the group, a list that fails leaves its family out without a line.
  auto units = ListUnits(bus);
  if (!units) {
    // The samples of ReadManagerState are out by now and stay; only the unit counts are missing.
    sink.NoteOutcome(OutcomeOf(units.error()));
    return;
  }
  CountUnitStates(sink, families_, units->rows());
}

}  // namespace unitscope::systemd
