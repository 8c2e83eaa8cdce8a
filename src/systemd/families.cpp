#include "systemd/families.h"

namespace unitscope::systemd {
namespace {

UnitRead State(const UnitEntry& u, std::string_view) {
  return collectUnitState(u);
}
UnitRead ServiceInfo(const UnitEntry& u, std::string_view) {
  return collectServiceMetainfo(u);
}
UnitRead MountInfo(const UnitEntry& u, std::string_view) {
  return collectMountMetainfo(u);
}
UnitRead StartTime(const UnitEntry& u, std::string_view) {
  return collectServiceStartTimeMetrics(u);
}
UnitRead TasksCurrent(const UnitEntry& u, std::string_view) {
  return collectServiceTasksCurrentMetrics(u);
}
UnitRead TasksMax(const UnitEntry& u, std::string_view) {
  return collectServiceTasksMaxMetrics(u);
}
UnitRead ActiveEnter(const UnitEntry& u, std::string_view) {
  return collectUnitTimeMetric(u, "ActiveEnterTimestamp");
}
UnitRead ActiveExit(const UnitEntry& u, std::string_view) {
  return collectUnitTimeMetric(u, "ActiveExitTimestamp");
}
UnitRead InactiveEnter(const UnitEntry& u, std::string_view) {
  return collectUnitTimeMetric(u, "InactiveEnterTimestamp");
}
UnitRead InactiveExit(const UnitEntry& u, std::string_view) {
  return collectUnitTimeMetric(u, "InactiveExitTimestamp");
}
UnitRead Restarts(const UnitEntry& u, std::string_view) {
  return collectServiceRestartCount(u);
}
UnitRead TimerTrigger(const UnitEntry& u, std::string_view) {
  return collectTimerTriggerTime(u);
}
UnitRead SocketConnections(const UnitEntry& u, std::string_view family) {
  return collectSocketConnMetricsForMetric(u, family);
}
UnitRead IPAccounting(const UnitEntry& u, std::string_view family) {
  return collectIPAccountingMetricForMetric(u, family);
}

std::vector<UnitRoute> When(bool enabled, std::vector<UnitRoute> routes) {
  return enabled ? std::move(routes) : std::vector<UnitRoute>{};
}

using L = std::vector<std::string>;
constexpr auto kBoot = FamilyKind::kBootStages;
constexpr auto kWatchdog = FamilyKind::kWatchdog;
constexpr auto kUnit = FamilyKind::kPerUnit;

}  // namespace

const std::vector<SystemdFamily>& SystemdFamilies() {
  static const auto* families = new std::vector<SystemdFamily>{
      {"systemd_boot_time_seconds", "Systemd boot stage timestamps", L{"stage"}, kBoot, {}},
      {"systemd_boot_monotonic_seconds",
       "Systemd boot stage monotonic timestamps",
       L{"stage"},
       kBoot,
       {}},
      {"systemd_unit_state", "Systemd unit", L{"name", "type", "state"}, kUnit, {{"", State}}},
      {"systemd_unit_info",
       "Mostly-static metadata for all unit types",
       L{"name", "type", "mount_type", "service_type"},
       kUnit,
       {{".service", ServiceInfo}, {".mount", MountInfo}}},
      {"systemd_unit_start_time_seconds",
       "Start time of the unit since unix epoch in seconds.",
       L{"name", "type"},
       kUnit,
       {{"", StartTime}}},
      {"systemd_unit_tasks_current",
       "Current number of tasks per Systemd unit",
       L{"name"},
       kUnit,
       {{".service", TasksCurrent}}},
      {"systemd_unit_tasks_max",
       "Maximum number of tasks per Systemd unit",
       L{"name", "type"},
       kUnit,
       {{".service", TasksMax}}},
      {"systemd_unit_active_enter_time_seconds",
       "Last time the unit transitioned into the active state",
       L{"name", "type"},
       kUnit,
       {{"", ActiveEnter}}},
      {"systemd_unit_active_exit_time_seconds",
       "Last time the unit transitioned out of the active state",
       L{"name", "type"},
       kUnit,
       {{"", ActiveExit}}},
      {"systemd_unit_inactive_enter_time_seconds",
       "Last time the unit transitioned into the inactive state",
       L{"name", "type"},
       kUnit,
       {{"", InactiveEnter}}},
      {"systemd_unit_inactive_exit_time_seconds",
       "Last time the unit transitioned out of the inactive state",
       L{"name", "type"},
       kUnit,
       {{"", InactiveExit}}},
      {"systemd_service_restart_total", "Service unit count of Restart triggers", L{"name"}, kUnit,
       When(kRestartCountEnabled, {{".service", Restarts}})},
      {"systemd_timer_last_trigger_seconds",
       "Seconds since epoch of last trigger.",
       L{"name"},
       kUnit,
       {{".timer", TimerTrigger}}},
      {"systemd_socket_accepted_connections_total",
       "Total number of accepted socket connections",
       L{"name"},
       kUnit,
       {{".socket", SocketConnections}}},
      {"systemd_socket_current_connections",
       "Current number of socket connections",
       L{"name"},
       kUnit,
       {{".socket", SocketConnections}}},
      {"systemd_socket_refused_connections_total",
       "Total number of refused socket connections",
       L{"name"},
       kUnit,
       {{".socket", SocketConnections}}},
      {"systemd_service_ip_ingress_bytes", "Service unit ingress IP accounting in bytes.",
       L{"name"}, kUnit, When(kIPAccountingEnabled, {{".service", IPAccounting}})},
      {"systemd_service_ip_egress_bytes", "Service unit egress IP accounting in bytes.", L{"name"},
       kUnit, When(kIPAccountingEnabled, {{".service", IPAccounting}})},
      {"systemd_service_ip_ingress_packets_total", "Service unit ingress IP accounting in packets.",
       L{"name"}, kUnit, When(kIPAccountingEnabled, {{".service", IPAccounting}})},
      {"systemd_service_ip_egress_packets_total", "Service unit egress IP accounting in packets.",
       L{"name"}, kUnit, When(kIPAccountingEnabled, {{".service", IPAccounting}})},
      {"systemd_watchdog_enabled", "systemd watchdog enabled", L{}, kWatchdog, {}},
      {"systemd_watchdog_last_ping_monotonic_seconds",
       "systemd watchdog last ping monotonic seconds",
       L{"device"},
       kWatchdog,
       {}},
      {"systemd_watchdog_last_ping_time_seconds",
       "systemd watchdog last ping time seconds",
       L{"device"},
       kWatchdog,
       {}},
      {"systemd_watchdog_runtime_seconds",
       "systemd watchdog runtime seconds",
       L{"device"},
       kWatchdog,
       {}},
  };
  return *families;
}

const SystemdFamily* FindSystemdFamily(std::string_view name) {
  for (const SystemdFamily& family : SystemdFamilies()) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

UnitRead PlanUnitRead(const SystemdFamily& family, const UnitEntry& unit) {
  for (const UnitRoute& route : family.routes) {
    if (unit.name.ends_with(route.suffix)) return route.read(unit, family.name);
  }
  return UnitRead{};
}

}  // namespace unitscope::systemd
