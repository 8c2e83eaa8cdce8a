#include "systemd/unit_collection.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "systemd/property_pipeline.h"
#include "systemd/property_read.h"
#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

constexpr std::array<std::string_view, 5> kUnitStates = {"active", "activating", "deactivating",
                                                         "inactive", "failed"};

constexpr double kMicrosecondsPerSecond = 1e6;
constexpr double kNanosecondsPerSecond = 1e9;

}  // namespace

// The sample value of a read, and for kText its text; nothing when the value has another type
// than the route takes, or is the no-value marker where that means "none".
std::optional<double> DecodeUnitValue(Decode decode, const Value& value, std::string_view& text) {
  switch (decode) {
    case Decode::kMicroseconds:
    case Decode::kActiveMicroseconds:
      if (auto v = value.Uint64()) return static_cast<double>(*v) / kMicrosecondsPerSecond;
      return std::nullopt;
    case Decode::kCount64:
      if (auto v = value.Uint64()) return static_cast<double>(*v);
      return std::nullopt;
    case Decode::kTasks:
      if (auto v = value.Uint64(); v && *v != kNoValueMarker) return static_cast<double>(*v);
      return std::nullopt;
    case Decode::kNanoseconds:
      if (auto v = value.Uint64(); v && *v != kNoValueMarker) {
        return static_cast<double>(*v) / kNanosecondsPerSecond;
      }
      return std::nullopt;
    case Decode::kCount32:
      if (auto v = value.Uint32()) return static_cast<double>(*v);
      return std::nullopt;
    case Decode::kText:
      if (const std::string* s = value.Text()) {
        text = *s;
        return 1.0;
      }
      return std::nullopt;
    case Decode::kUnitStates:
      break;
  }
  return std::nullopt;
}

namespace {

void Emit(metrics::SampleStream& sink, const metrics::baseMetrics& base, const UnitRoute& route,
          const UnitEntry& unit, std::string_view state, std::string_view text, double value) {
  metrics::LabelValues labels;
  for (LabelFrom from : route.label_values) {
    switch (from) {
      case LabelFrom::kUnitName:
        labels.push_back(unit.name);
        break;
      case LabelFrom::kUnitType:
        labels.push_back(unitType(unit.name));
        break;
      case LabelFrom::kState:
        labels.push_back(state);
        break;
      case LabelFrom::kText:
        labels.push_back(text);
        break;
      case LabelFrom::kEmpty:
        labels.push_back({});
        break;
    }
  }
  base.collect(sink, std::move(labels), value);
}

// What a route gives without a read: the unit states, or the start time of a unit that is not
// active. True when that is all the unit gives.
bool EmitWithoutRead(metrics::SampleStream& sink, const metrics::baseMetrics& base,
                     const UnitRoute& route, const UnitEntry& unit) {
  if (route.decode == Decode::kUnitStates) {
    for (std::string_view state : kUnitStates) {
      Emit(sink, base, route, unit, state, {}, unit.active_state == state ? 1.0 : 0.0);
    }
    return true;
  }
  if (route.decode == Decode::kActiveMicroseconds && unit.active_state != "active") {
    Emit(sink, base, route, unit, {}, {}, 0);
    return true;
  }
  return false;
}

}  // namespace

void collectUnitMetrics(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window) {
  // Each unit's route, found once for its request and its delivery.
  std::vector<const UnitRoute*> routes(units.size());
  for (size_t i = 0; i < units.size(); ++i) routes[i] = RouteFor(family, units[i].name);
  // A step reads when its unit has a route that reads.
  auto request = [&](size_t i, PropertyRequest& next) {
    const UnitRoute* route = routes[i];
    if (route == nullptr || route->decode == Decode::kUnitStates) return false;
    if (route->decode == Decode::kActiveMicroseconds && units[i].active_state != "active") {
      return false;
    }
    SetUnitPropertyRequest(next, units[i].name, route->interface, route->property);
    return true;
  };
  auto deliver = [&](size_t i, const Result<Value>* reply) {
    const UnitEntry& unit = units[i];
    const UnitRoute* route = routes[i];
    if (route == nullptr || EmitWithoutRead(sink, base, *route, unit)) return;
    // A failed read, or a value of another type, leaves the sample out without a word.
    if (reply == nullptr || !reply->ok()) return;
    std::string_view text;
    if (auto value = DecodeUnitValue(route->decode, reply->value(), text)) {
      Emit(sink, base, *route, unit, {}, text, *value);
    }
  };
  ReadProperties(bus, units.size(), window, request, deliver);
}

}  // namespace unitscope::systemd
