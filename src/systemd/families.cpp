/*
 * Holds the table that says, for each systemd metric family, which labels it has, which units it
 * covers, and which property is read and how. The table is built on the first call of
 * SystemdFamilies, and the source of each label value is worked out then, so later code can go by
 * enum values instead of comparing label names. Finding a family by name gives a pointer into this
 * table, and RouteFor then picks the family's route for a unit by the suffix of its name.
 * FamilySwitches answers separately whether a family's group is wanted; the table itself holds
 * every row regardless.
 */
#include "systemd/families.h"

#include <utility>

#include <fmt/format.h>

namespace unitscope::systemd {
namespace {

// The routes keep views of these names, not copies, so they must stay literals, which live as long
// as the process.
constexpr std::string_view kUnit = "org.freedesktop.systemd1.Unit";
constexpr std::string_view kService = "org.freedesktop.systemd1.Service";
constexpr std::string_view kMount = "org.freedesktop.systemd1.Mount";
constexpr std::string_view kSocket = "org.freedesktop.systemd1.Socket";
constexpr std::string_view kTimer = "org.freedesktop.systemd1.Timer";
constexpr std::string_view kScope = "org.freedesktop.systemd1.Scope";
constexpr std::string_view kSlice = "org.freedesktop.systemd1.Slice";

constexpr auto kBoot = FamilyKind::kBootStages;
constexpr auto kWatchdog = FamilyKind::kWatchdog;
constexpr auto kPerUnit = FamilyKind::kPerUnit;

using L = std::vector<std::string>;
using R = std::vector<UnitRoute>;

// The units that have a control group of their own, each read on its kind's interface.
R ControlGroupRoutes(std::string_view property, Decode decode) {
  // The three suffixes exclude each other, so their order does not matter here. A unit of another
  // kind, such as a .socket, matches none of them and gets no sample from these families.
  return R{{".service", kService, property, decode},
           {".scope", kScope, property, decode},
           {".slice", kSlice, property, decode}};
}

// The label values of a route follow from the family's label names; a label that nothing fills
// is a fault of the table.
Status ResolveLabels(const SystemdFamily& family, UnitRoute& route) {
  // Label values are appended below, so clearing first keeps a second run from doubling them.
  route.label_values.clear();
  for (const std::string& label : family.labels) {
    LabelFrom from;
    bool text_label_elsewhere = false;
    // Every route of the family is searched, this one included, since a family has one label set
    // for all its units. In systemd_unit_info the .service route fills service_type and the .mount
    // route fills mount_type, yet samples of both must carry both labels.
    for (const UnitRoute& other : family.routes) {
      text_label_elsewhere = text_label_elsewhere || other.text_label == label;
    }
    if (label == "name") {
      from = LabelFrom::kUnitName;
    } else if (label == "type") {
      from = LabelFrom::kUnitType;
    } else if (label == "state" && route.decode == Decode::kUnitStates) {
      // Accepted for kUnitStates alone: a "state" label on a route that reads a property falls
      // through and, unless some route names it as its text label, ends in the error.
      from = LabelFrom::kState;
    } else if (route.decode == Decode::kText && label == route.text_label) {
      // Must be tested before text_label_elsewhere, which is also true for the route's own text
      // label; the other way round, the text would be lost to kEmpty.
      from = LabelFrom::kText;
    } else if (text_label_elsewhere) {
      // For systemd_unit_info (name, type, mount_type, service_type), the .service route thus
      // resolves to kUnitName, kUnitType, kEmpty, kText, and the .mount route to kUnitName,
      // kUnitType, kText, kEmpty.
      from = LabelFrom::kEmpty;
    } else {
      return Error{fmt::format("family {}: nothing fills the label {}", family.name, label)};
    }
    // One entry is pushed per label, so label_values has the same length and order as
    // family.labels, and the two can be paired by index.
    route.label_values.push_back(from);
  }
  const bool reads = route.decode != Decode::kUnitStates;
  // Equality here means a mismatch. A route that reads needs both names: with one missing, both
  // sides are true and it is refused. A kUnitStates route needs at least one name empty: with both
  // given, both sides are false and it is refused too.
  if (reads == (route.interface.empty() || route.property.empty())) {
    return Error{fmt::format("family {}: a route for {} reads {}.{}", family.name, route.suffix,
                             route.interface, route.property)};
  }
  return {};
}

std::vector<SystemdFamily> BuildTable() {
  // Fields are given by position. The bare {} after kPerUnit is the manager_property, which
  // per-unit families do not use, and a row that ends early has no routes or falls into the group
  // kAlways. Row order is registration order, so moving a row changes the order of the families.
  std::vector<SystemdFamily> table{
      {"systemd_boot_time_seconds", "Systemd boot stage timestamps", L{"stage"}, kBoot,
       "Timestamp"},
      {"systemd_boot_monotonic_seconds", "Systemd boot stage monotonic timestamps", L{"stage"},
       kBoot, "TimestampMonotonic"},
      {"systemd_unit_state",
       "Systemd unit",
       L{"name", "type", "state"},
       kPerUnit,
       {},
       R{{"", {}, {}, Decode::kUnitStates}}},
      {"systemd_unit_info",
       "Mostly-static metadata for all unit types",
       L{"name", "type", "mount_type", "service_type"},
       kPerUnit,
       {},
       R{{".service", kService, "Type", Decode::kText, "service_type"},
         {".mount", kMount, "Type", Decode::kText, "mount_type"}}},
      {"systemd_unit_start_time_seconds",
       "Start time of the unit since unix epoch in seconds.",
       L{"name", "type"},
       kPerUnit,
       {},
       R{{"", kUnit, "ActiveEnterTimestamp", Decode::kActiveMicroseconds}}},
      {"systemd_unit_tasks_current",
       "Current number of tasks per Systemd unit",
       L{"name"},
       kPerUnit,
       {},
       R{{".service", kService, "TasksCurrent", Decode::kTasks}}},
      {"systemd_unit_tasks_max",
       "Maximum number of tasks per Systemd unit",
       L{"name", "type"},
       kPerUnit,
       {},
       R{{".service", kService, "TasksMax", Decode::kTasks}}},
      {"systemd_unit_active_enter_time_seconds",
       "Last time the unit transitioned into the active state",
       L{"name", "type"},
       kPerUnit,
       {},
       R{{"", kUnit, "ActiveEnterTimestamp", Decode::kMicroseconds}}},
      {"systemd_unit_active_exit_time_seconds",
       "Last time the unit transitioned out of the active state",
       L{"name", "type"},
       kPerUnit,
       {},
       R{{"", kUnit, "ActiveExitTimestamp", Decode::kMicroseconds}}},
      {"systemd_unit_inactive_enter_time_seconds",
       "Last time the unit transitioned into the inactive state",
       L{"name", "type"},
       kPerUnit,
       {},
       R{{"", kUnit, "InactiveEnterTimestamp", Decode::kMicroseconds}}},
      {"systemd_unit_inactive_exit_time_seconds",
       "Last time the unit transitioned out of the inactive state",
       L{"name", "type"},
       kPerUnit,
       {},
       R{{"", kUnit, "InactiveExitTimestamp", Decode::kMicroseconds}}},
      {"systemd_service_restart_total",
       "Service unit count of Restart triggers",
       L{"name"},
       kPerUnit,
       {},
       R{{".service", kService, "NRestarts", Decode::kCount32}},
       FamilyGroup::kRestartCount},
      {"systemd_timer_last_trigger_seconds",
       "Seconds since epoch of last trigger.",
       L{"name"},
       kPerUnit,
       {},
       R{{".timer", kTimer, "LastTriggerUSec", Decode::kMicroseconds}}},
      {"systemd_socket_accepted_connections_total",
       "Total number of accepted socket connections",
       L{"name"},
       kPerUnit,
       {},
       R{{".socket", kSocket, "NAccepted", Decode::kCount32}}},
      {"systemd_socket_current_connections",
       "Current number of socket connections",
       L{"name"},
       kPerUnit,
       {},
       R{{".socket", kSocket, "NConnections", Decode::kCount32}}},
      {"systemd_socket_refused_connections_total",
       "Total number of refused socket connections",
       L{"name"},
       kPerUnit,
       {},
       R{{".socket", kSocket, "NRefused", Decode::kCount32}}},
      {"systemd_service_ip_ingress_bytes",
       "Service unit ingress IP accounting in bytes.",
       L{"name"},
       kPerUnit,
       {},
       R{{".service", kService, "IPIngressBytes", Decode::kCount64}},
       FamilyGroup::kIPAccounting},
      {"systemd_service_ip_egress_bytes",
       "Service unit egress IP accounting in bytes.",
       L{"name"},
       kPerUnit,
       {},
       R{{".service", kService, "IPEgressBytes", Decode::kCount64}},
       FamilyGroup::kIPAccounting},
      {"systemd_service_ip_ingress_packets_total",
       "Service unit ingress IP accounting in packets.",
       L{"name"},
       kPerUnit,
       {},
       R{{".service", kService, "IPIngressPackets", Decode::kCount64}},
       FamilyGroup::kIPAccounting},
      {"systemd_service_ip_egress_packets_total",
       "Service unit egress IP accounting in packets.",
       L{"name"},
       kPerUnit,
       {},
       R{{".service", kService, "IPEgressPackets", Decode::kCount64}},
       FamilyGroup::kIPAccounting},
      {"systemd_watchdog_enabled", "systemd watchdog enabled", L{}, kWatchdog},
      {"systemd_watchdog_last_ping_monotonic_seconds",
       "systemd watchdog last ping monotonic seconds", L{"device"}, kWatchdog,
       "WatchdogLastPingTimestampMonotonic"},
      {"systemd_watchdog_last_ping_time_seconds", "systemd watchdog last ping time seconds",
       L{"device"}, kWatchdog, "WatchdogLastPingTimestamp"},
      {"systemd_watchdog_runtime_seconds", "systemd watchdog runtime seconds", L{"device"},
       kWatchdog, "RuntimeWatchdogUSec"},
      // Resource accounting: all 64 bits set means systemd does not account it for the unit.
      {"systemd_unit_memory_bytes",
       "Current memory usage of the unit in bytes.",
       L{"name", "type"},
       kPerUnit,
       {},
       ControlGroupRoutes("MemoryCurrent", Decode::kTasks),
       FamilyGroup::kResourceAccounting},
      {"systemd_unit_cpu_seconds_total",
       "Total CPU time consumed by the unit in seconds.",
       L{"name", "type"},
       kPerUnit,
       {},
       ControlGroupRoutes("CPUUsageNSec", Decode::kNanoseconds),
       FamilyGroup::kResourceAccounting},
      {"systemd_unit_io_read_bytes_total",
       "Total bytes the unit read from block devices.",
       L{"name", "type"},
       kPerUnit,
       {},
       ControlGroupRoutes("IOReadBytes", Decode::kTasks),
       FamilyGroup::kResourceAccounting},
      {"systemd_unit_io_write_bytes_total",
       "Total bytes the unit wrote to block devices.",
       L{"name", "type"},
       kPerUnit,
       {},
       ControlGroupRoutes("IOWriteBytes", Decode::kTasks),
       FamilyGroup::kResourceAccounting},
  };
  // This runs once the table is complete, because resolving one route looks at its sibling routes
  // too. The loops take references, as the label values have to land in the table and not in
  // copies. Rows without routes, the boot and watchdog ones, pass through untouched.
  for (SystemdFamily& family : table) {
    for (UnitRoute& route : family.routes) {
      if (Status resolved = ResolveLabels(family, route); !resolved.ok()) {
        // The table is the program's own: a row that does not resolve cannot ship.
        Fatal(resolved.error().text);
      }
    }
  }
  return table;
}

}  // namespace

bool FamilySwitches::Enabled(FamilyGroup group) const {
  // With no default case, compilers that check enum switches can point out a group added without a
  // switch here.
  switch (group) {
    case FamilyGroup::kAlways:
      return true;
    case FamilyGroup::kRestartCount:
      return restart_count;
    case FamilyGroup::kIPAccounting:
      return ip_accounting;
    case FamilyGroup::kResourceAccounting:
      return resource_accounting;
  }
  // Reached only by a value that is none of the enumerators; such a family counts as switched off.
  return false;
}

// The static local is initialized once, even when several threads make the first call together;
// the others wait for it. A fault in the table therefore ends the process at the first call, not
// at startup.
const std::vector<SystemdFamily>& SystemdFamilies() {
  // Never destroyed: scrapes may still run while the process exits.
  static const auto* table = new std::vector<SystemdFamily>(BuildTable());
  return *table;
}

Result<const SystemdFamily*> FindSystemdFamily(std::string_view name) {
  for (const SystemdFamily& family : SystemdFamilies()) {
    // The whole name must match, case included. The pointer stays valid for the rest of the
    // process, since the table is neither changed nor destroyed after it is built.
    if (family.name == name) return &family;
  }
  return Error{fmt::format("no systemd family is named {}", name)};
}

// For systemd_unit_info, "a.service" gives the first route, "b.mount" the second and "c.timer"
// null, which callers must check for. The pointer leads into the family passed in, so it must not
// outlive that object if it is a copy of a table row.
const UnitRoute* RouteFor(const SystemdFamily& family, std::string_view unit_name) {
  for (const UnitRoute& route : family.routes) {
    // Every string ends with the empty suffix, so a route that has it hides all routes after it;
    // in a family with several routes it would have to come last.
    if (unit_name.ends_with(route.suffix)) return &route;
  }
  return nullptr;
}

}  // namespace unitscope::systemd
