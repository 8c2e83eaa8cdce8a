#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "systemd/property_read.h"
#include "systemd/unit_list.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// The value systemd reports for "no value" in a 64-bit property.
inline constexpr uint64_t kNoValueMarker = UINT64_MAX;

inline constexpr std::string_view kUnitInterface = "org.freedesktop.systemd1.Unit";
inline constexpr std::string_view kServiceInterface = "org.freedesktop.systemd1.Service";
inline constexpr std::string_view kMountInterface = "org.freedesktop.systemd1.Mount";
inline constexpr std::string_view kSocketInterface = "org.freedesktop.systemd1.Socket";
inline constexpr std::string_view kTimerInterface = "org.freedesktop.systemd1.Timer";

// The label values and value of one sample.
struct Reading {
  std::vector<std::string> labels;
  double value = 0;
};

// Turns the value of a read into at most one reading for the unit; a value of another D-Bus type
// than the reader expects gives none.
using Decode = std::optional<Reading> (*)(const UnitEntry& unit, const Value& value);

// What one family takes from one unit: readings known without a read, and at most one property
// read with its decode. The readers below only plan; the family's collection runs the reads, so
// that the same plan serves one call at a time and pipelined calls alike.
struct UnitRead {
  std::vector<Reading> immediate;
  std::optional<PropertyRequest> request;
  Decode decode = nullptr;
};

// Five readings, one per state of the unit states list, 1 for the unit's active state.
UnitRead collectUnitState(const UnitEntry& unit);
UnitRead collectServiceMetainfo(const UnitEntry& unit);
UnitRead collectMountMetainfo(const UnitEntry& unit);
// Reads ActiveEnterTimestamp only for an "active" unit; any other unit reads 0 without a call.
UnitRead collectServiceStartTimeMetrics(const UnitEntry& unit);
UnitRead collectServiceTasksCurrentMetrics(const UnitEntry& unit);
UnitRead collectServiceTasksMaxMetrics(const UnitEntry& unit);
UnitRead collectUnitTimeMetric(const UnitEntry& unit, std::string_view property);
UnitRead collectServiceRestartCount(const UnitEntry& unit);
UnitRead collectTimerTriggerTime(const UnitEntry& unit);
// Choose the property by the family name; an unknown name plans nothing.
UnitRead collectSocketConnMetricsForMetric(const UnitEntry& unit, std::string_view family);
UnitRead collectIPAccountingMetricForMetric(const UnitEntry& unit, std::string_view family);

}  // namespace unitscope::systemd
