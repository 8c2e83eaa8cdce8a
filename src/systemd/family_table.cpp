/*
 * Holds the fixed table that says, family by family, which systemd data its samples come from and
 * how each label gets its value. BuildTable writes the rows, using small helpers for route lists
 * that follow a pattern, then has ResolveLabels fill in and check every route. SystemdFamilies
 * runs this on its first call and shares the result from then on, so the pointers that the lookups
 * return stay good for the life of the process. RouteFor picks the route for one unit by the end
 * of its name.
 */
#include "systemd/family_table.h"

#include <utility>

#include <fmt/format.h>

namespace unitscope::systemd {
namespace {

// Slice has no constant here, as its interface comes from kControlGroupKinds. Routes keep views of
// these literals, not copies, which works because literals live as long as the process.
constexpr std::string_view kUnit = "org.freedesktop.systemd1.Unit";
constexpr std::string_view kService = "org.freedesktop.systemd1.Service";
constexpr std::string_view kMount = "org.freedesktop.systemd1.Mount";
constexpr std::string_view kSocket = "org.freedesktop.systemd1.Socket";
constexpr std::string_view kTimer = "org.freedesktop.systemd1.Timer";
constexpr std::string_view kScope = "org.freedesktop.systemd1.Scope";
constexpr std::string_view kSwap = "org.freedesktop.systemd1.Swap";
constexpr std::string_view kPath = "org.freedesktop.systemd1.Path";
constexpr std::string_view kAutomount = "org.freedesktop.systemd1.Automount";

// The units that have a control group of their own, each read on its kind's interface.
std::vector<UnitRoute> ControlGroupRoutes(std::string_view property, Decode decode) {
  std::vector<UnitRoute> routes;
  for (const ControlGroupKind& kind : kControlGroupKinds) {
    // The step stays at its default, kRead, and no text label is set, so this suits decodings to a
    // number. A .socket unit matches none of the routes and gets no sample.
    routes.push_back({.suffix = kind.suffix,
                      .interface = kind.interface,
                      .property = property,
                      .decode = decode});
  }
  return routes;
}

// One property of every unit.
std::vector<UnitRoute> UnitRoutes(std::string_view property, Decode decode) {
  // Every name ends with the empty suffix, so this route takes all units. The default step kRead
  // reads inactive units too; systemd_unit_start_time_seconds reads the same ActiveEnterTimestamp
  // but spells out its route to use kReadWhenActive, which gives those units 0.
  return {{.suffix = "", .interface = kUnit, .property = property, .decode = decode}};
}

// One property of the units of one kind.
std::vector<UnitRoute> KindRoutes(std::string_view suffix, std::string_view interface,
                                  std::string_view property, Decode decode) {
  return {{.suffix = suffix, .interface = interface, .property = property, .decode = decode}};
}

// The units whose kind's interface has a Result: those that run something or wait for it.
std::vector<UnitRoute> ResultRoutes() {
  std::vector<UnitRoute> routes;
  // The order of the pairs does not matter, as no name ends with two of these suffixes: the
  // leading dot keeps .mount from taking data.automount, where the letter before "mount" is an o.
  // All pairs deduce to const char* with string_view, the single type that a braced list in a
  // range-for needs.
  for (const auto& [suffix, interface] :
       {std::pair{".service", kService}, std::pair{".socket", kSocket}, std::pair{".mount", kMount},
        std::pair{".swap", kSwap}, std::pair{".timer", kTimer}, std::pair{".path", kPath},
        std::pair{".scope", kScope}, std::pair{".automount", kAutomount}}) {
    // text_label has to equal the result label of the systemd_unit_result row; ResolveLabels pairs
    // the two by name and returns an error when they differ.
    routes.push_back({.suffix = suffix,
                      .interface = interface,
                      .property = "Result",
                      .decode = Decode::kText,
                      .text_label = "result"});
  }
  return routes;
}

// The label values of a route follow from the family's label names; a label that nothing fills
// is a fault of the table.
Status ResolveLabels(const SystemdFamily& family, UnitRoute& route) {
  route.label_values.clear();
  for (const std::string& label : family.labels) {
    LabelFrom from;
    bool text_label_elsewhere = false;
    // Looks through all routes of the family, this one included, for one whose text label this is.
    // The kText branch below is tested before the flag, so a route that decodes to text still
    // fills its own label.
    for (const UnitRoute& other : family.routes) {
      text_label_elsewhere = text_label_elsewhere || other.text_label == label;
    }
    // The order of the tests sets the precedence: name and type mean the unit's own in every
    // route, whatever its step, while state and sub_state count only for the step that yields
    // them.
    if (label == "name") {
      from = LabelFrom::kUnitName;
    } else if (label == "type") {
      from = LabelFrom::kUnitType;
    } else if (label == "state" && route.step == UnitStep::kStates) {
      from = LabelFrom::kState;
    } else if (label == "sub_state" && route.step == UnitStep::kSubState) {
      from = LabelFrom::kSubState;
    } else if ((route.decode == Decode::kText || route.decode == Decode::kExitStatusByCode) &&
               label == route.text_label) {
      from = LabelFrom::kText;
    } else if (text_label_elsewhere) {
      // Keeps one label set for all routes of a family. In systemd_unit_info the .service route
      // has the text label service_type, so name, type, mount_type, service_type become kUnitName,
      // kUnitType, kEmpty, kText; the .mount route gets kText in third place and kEmpty in fourth.
      from = LabelFrom::kEmpty;
    } else {
      return Error{fmt::format("family {}: nothing fills the label {}", family.name, label)};
    }
    route.label_values.push_back(from);
  }
  const bool reads = route.step == UnitStep::kRead || route.step == UnitStep::kReadWhenActive;
  // Both sides are truth values, and equal ones are the error. A step that reads needs interface,
  // property and decoding: reads is true, so a single empty field makes the sides equal. A step
  // that does not read must leave out at least one of them; kStates sets none, which compares
  // false with true and passes.
  if (reads ==
      (route.interface.empty() || route.property.empty() || route.decode == Decode::kNone)) {
    return Error{fmt::format("family {}: a route for {} reads {}.{}", family.name, route.suffix,
                             route.interface, route.property)};
  }
  // Fails when a two-read decoding lacks its second property or a one-read decoding has one.
  // ReadCount goes by second_property alone, so this keeps its count in step with the decoding.
  // kExitStatusByCode with ExecMainStatus compares true with false and passes.
  if (TakesTwoReads(route.decode) == route.second_property.empty()) {
    return Error{fmt::format("family {}: a route for {} has the second property {}", family.name,
                             route.suffix, route.second_property)};
  }
  return {};
}

// Lays out all rows before it resolves them, since the empty labels of a route depend on the other
// routes of its row, and read_with depends on the rows above.
std::vector<SystemdFamily> BuildTable() {
  using Labels = std::vector<std::string>;
  // The fields of a row must stand in the order their struct declares them, as designated
  // initializers demand. Fields left out take the struct's defaults: without family_switch every
  // host has the family, and without read_with it makes its own pass. A row with read_with has to
  // stand below the row it names, and each label of a per-unit row has to be one that
  // ResolveLabels can fill.
  std::vector<SystemdFamily> table{
      {.name = "systemd_boot_time_seconds",
       .help = "Systemd boot stage timestamps",
       .labels = Labels{"stage"},
       .kind = FamilyKind::kBootStages,
       .stage_timestamp = "Timestamp"},
      {.name = "systemd_boot_monotonic_seconds",
       .help = "Systemd boot stage monotonic timestamps",
       .labels = Labels{"stage"},
       .kind = FamilyKind::kBootStages,
       .stage_timestamp = "TimestampMonotonic"},
      {.name = "systemd_unit_state",
       .help = "Systemd unit",
       .labels = Labels{"name", "type", "state"},
       .kind = FamilyKind::kPerUnit,
       .routes = {{.suffix = "", .step = UnitStep::kStates}}},
      {.name = "systemd_unit_info",
       .help = "Mostly-static metadata for all unit types",
       .labels = Labels{"name", "type", "mount_type", "service_type"},
       .kind = FamilyKind::kPerUnit,
       .routes = {{.suffix = ".service",
                   .interface = kService,
                   .property = "Type",
                   .decode = Decode::kText,
                   .text_label = "service_type"},
                  {.suffix = ".mount",
                   .interface = kMount,
                   .property = "Type",
                   .decode = Decode::kText,
                   .text_label = "mount_type"}}},
      {.name = "systemd_unit_start_time_seconds",
       .help = "Start time of the unit since unix epoch in seconds.",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = {{.suffix = "",
                   .step = UnitStep::kReadWhenActive,
                   .interface = kUnit,
                   .property = "ActiveEnterTimestamp",
                   .decode = Decode::kMicrosecondsAsSeconds}}},
      {.name = "systemd_unit_tasks_current",
       .help = "Current number of tasks per Systemd unit",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "TasksCurrent", Decode::kUint64UnlessUnset)},
      {.name = "systemd_unit_tasks_max",
       .help = "Maximum number of tasks per Systemd unit",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "TasksMax", Decode::kUint64UnlessUnset)},
      {.name = "systemd_unit_active_enter_time_seconds",
       .help = "Last time the unit transitioned into the active state",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = UnitRoutes("ActiveEnterTimestamp", Decode::kMicrosecondsAsSeconds)},
      {.name = "systemd_unit_active_exit_time_seconds",
       .help = "Last time the unit transitioned out of the active state",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = UnitRoutes("ActiveExitTimestamp", Decode::kMicrosecondsAsSeconds)},
      {.name = "systemd_unit_inactive_enter_time_seconds",
       .help = "Last time the unit transitioned into the inactive state",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = UnitRoutes("InactiveEnterTimestamp", Decode::kMicrosecondsAsSeconds)},
      {.name = "systemd_unit_inactive_exit_time_seconds",
       .help = "Last time the unit transitioned out of the inactive state",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = UnitRoutes("InactiveExitTimestamp", Decode::kMicrosecondsAsSeconds)},
      {.name = "systemd_service_restart_total",
       .help = "Service unit count of Restart triggers",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "NRestarts", Decode::kUint32),
       .family_switch = &FamilySwitches::restart_count},
      {.name = "systemd_timer_last_trigger_seconds",
       .help = "Seconds since epoch of last trigger.",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".timer", kTimer, "LastTriggerUSec", Decode::kMicrosecondsAsSeconds)},
      {.name = "systemd_socket_accepted_connections_total",
       .help = "Total number of accepted socket connections",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".socket", kSocket, "NAccepted", Decode::kUint32)},
      {.name = "systemd_socket_current_connections",
       .help = "Current number of socket connections",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".socket", kSocket, "NConnections", Decode::kUint32)},
      {.name = "systemd_socket_refused_connections_total",
       .help = "Total number of refused socket connections",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".socket", kSocket, "NRefused", Decode::kUint32)},
      {.name = "systemd_service_ip_ingress_bytes",
       .help = "Service unit ingress IP accounting in bytes.",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "IPIngressBytes", Decode::kUint64),
       .family_switch = &FamilySwitches::ip_accounting},
      {.name = "systemd_service_ip_egress_bytes",
       .help = "Service unit egress IP accounting in bytes.",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "IPEgressBytes", Decode::kUint64),
       .family_switch = &FamilySwitches::ip_accounting},
      {.name = "systemd_service_ip_ingress_packets_total",
       .help = "Service unit ingress IP accounting in packets.",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "IPIngressPackets", Decode::kUint64),
       .family_switch = &FamilySwitches::ip_accounting},
      {.name = "systemd_service_ip_egress_packets_total",
       .help = "Service unit egress IP accounting in packets.",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = KindRoutes(".service", kService, "IPEgressPackets", Decode::kUint64),
       .family_switch = &FamilySwitches::ip_accounting},
      {.name = "systemd_watchdog_enabled",
       .help = "systemd watchdog enabled",
       .labels = Labels{},
       .kind = FamilyKind::kWatchdogEnabled},
      {.name = "systemd_watchdog_last_ping_monotonic_seconds",
       .help = "systemd watchdog last ping monotonic seconds",
       .labels = Labels{"device"},
       .kind = FamilyKind::kWatchdogProperty,
       .manager_property = "WatchdogLastPingTimestampMonotonic"},
      {.name = "systemd_watchdog_last_ping_time_seconds",
       .help = "systemd watchdog last ping time seconds",
       .labels = Labels{"device"},
       .kind = FamilyKind::kWatchdogProperty,
       .manager_property = "WatchdogLastPingTimestamp"},
      {.name = "systemd_watchdog_runtime_seconds",
       .help = "systemd watchdog runtime seconds",
       .labels = Labels{"device"},
       .kind = FamilyKind::kWatchdogProperty,
       .manager_property = "RuntimeWatchdogUSec"},
      // Resource accounting: all 64 bits set means systemd does not account it for the unit.
      {.name = "systemd_unit_memory_bytes",
       .help = "Current memory usage of the unit in bytes.",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = ControlGroupRoutes("MemoryCurrent", Decode::kUint64UnlessUnset),
       .family_switch = &FamilySwitches::resource_accounting},
      {.name = "systemd_unit_cpu_seconds_total",
       .help = "Total CPU time consumed by the unit in seconds.",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = ControlGroupRoutes("CPUUsageNSec", Decode::kNanosecondsAsSecondsUnlessUnset),
       .family_switch = &FamilySwitches::resource_accounting},
      {.name = "systemd_unit_io_read_bytes_total",
       .help = "Total bytes the unit read from block devices.",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = ControlGroupRoutes("IOReadBytes", Decode::kUint64UnlessUnset),
       .family_switch = &FamilySwitches::resource_accounting},
      {.name = "systemd_unit_io_write_bytes_total",
       .help = "Total bytes the unit wrote to block devices.",
       .labels = Labels{"name", "type"},
       .kind = FamilyKind::kPerUnit,
       .routes = ControlGroupRoutes("IOWriteBytes", Decode::kUint64UnlessUnset),
       .family_switch = &FamilySwitches::resource_accounting},
      // A timer that has not fired yet has a last trigger of 0 whether it is due or not; its
      // next elapse tells them apart. Both properties are "no value" for a timer without one.
      {.name = "systemd_timer_next_elapse_seconds",
       .help = "Seconds since epoch of the timer's next elapse.",
       .labels = Labels{"name"},
       .kind = FamilyKind::kPerUnit,
       .routes = {{.suffix = ".timer",
                   .interface = kTimer,
                   .property = "NextElapseUSecRealtime",
                   .decode = Decode::kWallOrMonotonicMicroseconds,
                   .second_property = "NextElapseUSecMonotonic"}},
       .family_switch = &FamilySwitches::timer_next_elapse,
       .read_with = "systemd_timer_last_trigger_seconds"},
      // Why a unit is unwell. The unit list has the sub-state already, and the unit state's pass
      // lists every selected unit: the reads ride on it, at no connection or unit list of their
      // own.
      {.name = "systemd_unit_sub_state",
       .help = "Systemd unit sub-state, always 1",
       .labels = Labels{"name", "type", "sub_state"},
       .kind = FamilyKind::kPerUnit,
       .routes = {{.suffix = "", .step = UnitStep::kSubState}},
       .family_switch = &FamilySwitches::unit_details,
       .read_with = "systemd_unit_state"},
      {.name = "systemd_unit_result",
       .help = "Result of the unit's last run, always 1",
       .labels = Labels{"name", "type", "result"},
       .kind = FamilyKind::kPerUnit,
       .routes = ResultRoutes(),
       .family_switch = &FamilySwitches::unit_details,
       .read_with = "systemd_unit_state"},
      {.name = "systemd_service_main_exit_status",
       .help = "Exit status of the service's main process, or the signal that ended it",
       .labels = Labels{"name", "how"},
       .kind = FamilyKind::kPerUnit,
       .routes = {{.suffix = ".service",
                   .interface = kService,
                   .property = "ExecMainCode",
                   .decode = Decode::kExitStatusByCode,
                   .text_label = "how",
                   .second_property = "ExecMainStatus"}},
       .family_switch = &FamilySwitches::unit_details,
       .read_with = "systemd_unit_state"},
  };
  for (SystemdFamily& family : table) {
    // The table is the program's own: a row that does not resolve cannot ship.
    if (family.labels.size() > kMaxUnitLabels) {
      // The limit itself is allowed: systemd_unit_info has four labels and kMaxUnitLabels is 4. A
      // row with a fifth needs a larger constant first, as label values are built in place.
      Fatal(fmt::format("family {} has more than {} labels", family.name, kMaxUnitLabels));
    }
    // The boot and watchdog rows have no routes, so their labels, stage and device, are not held
    // to the rules of ResolveLabels.
    for (UnitRoute& route : family.routes) {
      if (Status resolved = ResolveLabels(family, route); !resolved.ok()) {
        Fatal(resolved.error().text);
      }
    }
    if (family.read_with.empty()) continue;
    const SystemdFamily* carrier = nullptr;
    // Stopping at the row itself leaves only earlier rows as candidates, so a row that names
    // itself or a later one finds no carrier. systemd_timer_next_elapse_seconds finds
    // systemd_timer_last_trigger_seconds above it.
    for (const SystemdFamily& other : table) {
      if (&other == &family) break;
      if (other.name == family.read_with) carrier = &other;
    }
    // A carrier must not ride on another family itself: FamiliesReadWith goes one step deep and
    // would not list the second rider for the outermost pass. Both must be per-unit, since what
    // they share is the pass over the units.
    if (carrier == nullptr || !carrier->read_with.empty() ||
        carrier->kind != FamilyKind::kPerUnit || family.kind != FamilyKind::kPerUnit) {
      Fatal(fmt::format("family {} is read with {}, not a per-unit family before it", family.name,
                        family.read_with));
    }
  }
  return table;
}

}  // namespace

// C++ makes threads that arrive during the first call wait until the static is set. Nothing
// changes the table after that, so it can be read from many threads without a lock.
const std::vector<SystemdFamily>& SystemdFamilies() {
  // Never destroyed: scrapes may still run while the process exits.
  static const auto* table = new std::vector<SystemdFamily>(BuildTable());
  return *table;
}

// The match is exact, and the pointer leads into the shared table, so the caller must not delete
// it.
Result<const SystemdFamily*> FindSystemdFamily(std::string_view name) {
  for (const SystemdFamily& family : SystemdFamilies()) {
    if (family.name == name) return &family;
  }
  return Error{fmt::format("no systemd family is named {}", name)};
}

std::vector<const SystemdFamily*> FamiliesReadWith(const SystemdFamily& family) {
  std::vector<const SystemdFamily*> read_with;
  for (const SystemdFamily& other : SystemdFamilies()) {
    // The result is in table order. For systemd_unit_state it holds systemd_unit_sub_state,
    // systemd_unit_result and systemd_service_main_exit_status; for a family that nothing rides on
    // it is empty.
    if (!other.read_with.empty() && other.read_with == family.name) read_with.push_back(&other);
  }
  return read_with;
}

const UnitRoute* RouteFor(const SystemdFamily& family, std::string_view unit_name) {
  for (const UnitRoute& route : family.routes) {
    // The first match wins, so a route with an empty suffix has to come last in its family, or it
    // would hide those after it. With systemd_unit_info, ssh.service gets the first route and
    // home.mount the second.
    if (unit_name.ends_with(route.suffix)) return &route;
  }
  // Also the answer for families without routes, such as the boot stages. Callers have to check
  // for null before they use the route.
  return nullptr;
}

}  // namespace unitscope::systemd
