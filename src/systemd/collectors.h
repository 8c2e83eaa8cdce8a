#pragma once

#include <optional>
#include <string_view>

#include "metrics/global_registry.h"
#include "systemd/bus.h"
#include "systemd/resolved_collector.h"
#include "systemd/systemd_metric.h"
#include "systemd/unit_list.h"
#include "systemd/user_managers.h"

namespace unitscope::systemd {

struct CollectorOptions {
  ResolvedCollectorOptions resolved;
  SystemdMetricOptions systemd;
  // systemd.user_managers. When on, the system manager's per-unit and manager state samples
  // carry manager="system" too (RegisterCollectors sets systemd.manager_label).
  UserManagerOptions user_managers;
  // systemd.cgroup_root: where the unit pressure group finds the cgroup2 hierarchy; empty: the
  // cgroup2 mount of /proc/self/mountinfo.
  std::string cgroup_root;
};

// Creates every collector the switches leave on and registers it, in the order a gather runs
// them: the nine resolver collectors, the systemd families in table order, the manager state,
// the unit pressure group, then the user managers. With the user managers on, logs the warning
// of a process that is not root; with the unit pressure group on and no cgroup2 mount found, a
// warning that it stays empty.
void RegisterCollectors(metrics::Registry& registry, const CollectorOptions& options = {});

// Writes a collector's failure line to standard output and flushes it. These lines are for the
// operator watching the process and never go to the log.
void PrintCollectorLine(std::string_view line);

// The connection of one collection of the system manager; a failure prints the collector's line
// ("couldn't get dbus connection: ...") and is noted on the sink.
std::optional<Bus> OpenForCollection(const BusTarget& target, metrics::SampleSink& sink);

// The system manager's units; a failure prints the collector's line ("could not get list of
// systemd units from dbus: ...") and is noted on the sink, also a reply that cannot be read,
// which the connection does not know of.
std::optional<UnitList> ListUnitsForCollection(Bus& bus, metrics::SampleSink& sink);

}  // namespace unitscope::systemd
