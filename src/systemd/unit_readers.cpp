/*
 * Describes, for one unit and one metric family, what has to be read and how the answer becomes a
 * sample, without touching the bus itself. Each collect function returns a UnitRead that holds
 * either finished readings, for what the unit list already tells, or a property request paired
 * with a decoding function to apply to its value. The decoding functions give no reading when the
 * value has another type than they expect. Label values are positional, so their order has to
 * match the labels of the family they are meant for.
 */
#include "systemd/unit_readers.h"

#include <array>
#include <utility>

#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

// The readings of a unit come out in this order.
constexpr std::array<std::string_view, 5> kUnitStates = {"active", "activating", "deactivating",
                                                         "inactive", "failed"};

constexpr double kMicrosecondsPerSecond = 1e6;

std::vector<std::string> NameLabels(const UnitEntry& unit) {
  return {unit.name};
}
std::vector<std::string> NameTypeLabels(const UnitEntry& unit) {
  return {unit.name, unitType(unit.name)};
}

// Microseconds become seconds, so 1500000 gives 1.5. A time of 0 is not filtered out and gives a
// reading of 0.
std::optional<Reading> TimeWithType(const UnitEntry& unit, const Value& value) {
  auto v = value.Uint64();
  if (!v) return std::nullopt;
  return Reading{NameTypeLabels(unit), static_cast<double>(*v) / kMicrosecondsPerSecond};
}

std::optional<Reading> Time(const UnitEntry& unit, const Value& value) {
  auto v = value.Uint64();
  if (!v) return std::nullopt;
  return Reading{NameLabels(unit), static_cast<double>(*v) / kMicrosecondsPerSecond};
}

// A double holds whole numbers exactly up to 2^53; a larger count is rounded.
std::optional<Reading> Count64(const UnitEntry& unit, const Value& value) {
  auto v = value.Uint64();
  if (!v) return std::nullopt;
  return Reading{NameLabels(unit), static_cast<double>(*v)};
}

// The marker stands for "no value" and must be dropped, or it would show up as a huge task count.
std::optional<Reading> TaskCount(const UnitEntry& unit, const Value& value) {
  auto v = value.Uint64();
  if (!v || *v == kNoValueMarker) return std::nullopt;
  return Reading{NameLabels(unit), static_cast<double>(*v)};
}

// Same rule for the marker as TaskCount, but with the type as a second label.
std::optional<Reading> TaskCountWithType(const UnitEntry& unit, const Value& value) {
  auto v = value.Uint64();
  if (!v || *v == kNoValueMarker) return std::nullopt;
  return Reading{NameTypeLabels(unit), static_cast<double>(*v)};
}

std::optional<Reading> Count32(const UnitEntry& unit, const Value& value) {
  auto v = value.Uint32();
  if (!v) return std::nullopt;
  return Reading{NameLabels(unit), static_cast<double>(*v)};
}

// The text goes into the fourth label and the third stays empty; MountType fills them the other
// way round, so both kinds of unit fit one set of four labels. The value is a constant 1, as the
// information is in the labels.
std::optional<Reading> ServiceType(const UnitEntry& unit, const Value& value) {
  const std::string* text = value.Text();
  if (text == nullptr) return std::nullopt;
  return Reading{{unit.name, unitType(unit.name), "", *text}, 1};
}

std::optional<Reading> MountType(const UnitEntry& unit, const Value& value) {
  const std::string* text = value.Text();
  if (text == nullptr) return std::nullopt;
  return Reading{{unit.name, unitType(unit.name), *text, ""}, 1};
}

// The first member, the finished readings, stays empty: the sample exists only once `decode` has
// been given the property's value.
UnitRead Read(const UnitEntry& unit, std::string_view interface, std::string_view property,
              Decode decode) {
  return UnitRead{{}, UnitPropertyRequest(unit.name, interface, property), decode};
}

}  // namespace

UnitRead collectUnitState(const UnitEntry& unit) {
  UnitRead read;
  const std::string type = unitType(unit.name);
  for (std::string_view state : kUnitStates) {
    // At most one reading is 1. A unit in a state outside the list, such as "reloading", gets five
    // readings of 0.
    read.immediate.push_back(
        Reading{{unit.name, type, std::string(state)}, unit.active_state == state ? 1.0 : 0.0});
  }
  return read;
}

UnitRead collectServiceMetainfo(const UnitEntry& unit) {
  return Read(unit, kServiceInterface, "Type", ServiceType);
}

UnitRead collectMountMetainfo(const UnitEntry& unit) {
  return Read(unit, kMountInterface, "Type", MountType);
}

UnitRead collectServiceStartTimeMetrics(const UnitEntry& unit) {
  // Only the exact state "active" asks for the timestamp; a unit that is "activating" or "failed"
  // gets a finished reading of 0 and costs no read.
  if (unit.active_state == "active") {
    return Read(unit, kUnitInterface, "ActiveEnterTimestamp", TimeWithType);
  }
  UnitRead read;
  read.immediate.push_back(Reading{NameTypeLabels(unit), 0});
  return read;
}

UnitRead collectServiceTasksCurrentMetrics(const UnitEntry& unit) {
  return Read(unit, kServiceInterface, "TasksCurrent", TaskCount);
}

UnitRead collectServiceTasksMaxMetrics(const UnitEntry& unit) {
  return Read(unit, kServiceInterface, "TasksMax", TaskCountWithType);
}

// The property is the caller's choice, but it must be an unsigned 64-bit time in microseconds on
// the unit interface, or the decoding gives nothing.
UnitRead collectUnitTimeMetric(const UnitEntry& unit, std::string_view property) {
  return Read(unit, kUnitInterface, property, TimeWithType);
}

UnitRead collectServiceRestartCount(const UnitEntry& unit) {
  return Read(unit, kServiceInterface, "NRestarts", Count32);
}

UnitRead collectTimerTriggerTime(const UnitEntry& unit) {
  return Read(unit, kTimerInterface, "LastTriggerUSec", Time);
}

// Picks the property by exact family name, so "systemd_socket_refused_connections_total" reads
// NRefused. An unknown name gives a default UnitRead, with no readings and no property chosen.
UnitRead collectSocketConnMetricsForMetric(const UnitEntry& unit, std::string_view family) {
  static constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
      {"systemd_socket_current_connections", "NConnections"},
      {"systemd_socket_refused_connections_total", "NRefused"},
      {"systemd_socket_accepted_connections_total", "NAccepted"},
  };
  for (const auto& [name, property] : kProperties) {
    if (name == family) return Read(unit, kSocketInterface, property, Count32);
  }
  return UnitRead{};
}

// Works like the socket lookup, but these counters are decoded as 64-bit values; Count32 would
// find no value of its type and drop them.
UnitRead collectIPAccountingMetricForMetric(const UnitEntry& unit, std::string_view family) {
  static constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
      {"systemd_service_ip_ingress_bytes", "IPIngressBytes"},
      {"systemd_service_ip_egress_bytes", "IPEgressBytes"},
      {"systemd_service_ip_ingress_packets_total", "IPIngressPackets"},
      {"systemd_service_ip_egress_packets_total", "IPEgressPackets"},
  };
  for (const auto& [name, property] : kProperties) {
    if (name == family) return Read(unit, kServiceInterface, property, Count64);
  }
  return UnitRead{};
}

}  // namespace unitscope::systemd
