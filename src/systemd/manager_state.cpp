#include "systemd/manager_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "systemd/collectors.h"
#include "systemd/property_read.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

Result<Value> ReadManager(Bus& bus, std::string_view property) {
  return GetProperty(bus, PropertyRequest{std::string(kSystemdBusName), std::string(kManagerPath),
                                          std::string(kManagerInterface), std::string(property)});
}

}  // namespace

ManagerStateFamilies ManagerStateFamilies::New() {
  return {
      metrics::baseMetrics::New(
          "systemd_manager_state",
          "Systemd manager state as systemctl is-system-running reports it, 1 for the current one",
          {"state"}),
      metrics::baseMetrics::New("systemd_failed_units", "Number of units in the failed state", {}),
      metrics::baseMetrics::New("systemd_queued_jobs",
                                "Number of jobs queued in the systemd manager", {}),
      metrics::baseMetrics::New("systemd_version_info",
                                "Version of the running systemd manager, always 1", {"version"}),
  };
}

void ManagerStateFamilies::AddTwins(ManagerLabelled& twins) const {
  for (const auto* family : {&state, &failed_units, &queued_jobs, &version}) {
    twins.Add(*(*family)->desc);
  }
}

void ReadManagerState(Bus& bus, metrics::SampleSink& sink, const ManagerStateFamilies& families) {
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

ManagerStateCollector::ManagerStateCollector(BusTarget connect, bool manager_label)
    : connect_(std::move(connect)), families_(ManagerStateFamilies::New()) {
  if (manager_label) families_.AddTwins(labelled_);
}

void ManagerStateCollector::Collect(metrics::SampleSink& sink) {
  auto bus = OpenForCollection(connect_, sink);
  if (!bus) return;
  ReadAsSystemManager(labelled_, sink,
                      [&](metrics::SampleSink& out) { ReadManagerState(*bus, out, families_); });
  sink.NoteOutcome(bus->outcome());
}

}  // namespace unitscope::systemd
