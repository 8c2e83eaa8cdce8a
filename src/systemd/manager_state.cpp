#include "systemd/manager_state.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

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

ManagerStateCollector::ManagerStateCollector(BusTarget connect)
    : connect_(std::move(connect)),
      state_(metrics::baseMetrics::New(
          "systemd_manager_state",
          "Systemd manager state as systemctl is-system-running reports it, 1 for the current one",
          {"state"})),
      failed_units_(metrics::baseMetrics::New("systemd_failed_units",
                                              "Number of units in the failed state", {})),
      queued_jobs_(metrics::baseMetrics::New("systemd_queued_jobs",
                                             "Number of jobs queued in the systemd manager", {})),
      version_(metrics::baseMetrics::New("systemd_version_info",
                                         "Version of the running systemd manager, always 1",
                                         {"version"})) {}

void ManagerStateCollector::Collect(metrics::SampleSink& sink) {
  auto bus = OpenForScrape(connect_, sink.Deadline());
  if (!bus) {
    PrintCollectorLine(fmt::format("couldn't get dbus connection: {}\n", bus.error().text));
    sink.NoteOutcome(OutcomeOf(bus.error()));
    return;
  }
  if (auto state = ReadManager(*bus, "SystemState"); state && state->Text() != nullptr) {
    const std::string& current = *state->Text();
    for (std::string_view known : kManagerStates) {
      state_->collect(sink, {known}, known == current ? 1 : 0);
    }
    // A state this list does not know yet still shows which one the manager is in.
    if (std::find(kManagerStates.begin(), kManagerStates.end(), current) == kManagerStates.end()) {
      state_->collect(sink, {current}, 1);
    }
  }
  if (auto failed = ReadManager(*bus, "NFailedUnits"); failed && failed->Uint32()) {
    failed_units_->collect(sink, {}, *failed->Uint32());
  }
  if (auto jobs = ReadManager(*bus, "NJobs"); jobs && jobs->Uint32()) {
    queued_jobs_->collect(sink, {}, *jobs->Uint32());
  }
  if (auto version = ReadManager(*bus, "Version"); version && version->Text() != nullptr) {
    version_->collect(sink, {*version->Text()}, 1);
  }
  // A read that failed left its family out without a word; the connection knows of it.
  sink.NoteOutcome(bus->outcome());
}

}  // namespace unitscope::systemd
