#include "systemd/unit_collection.h"

#include <array>
#include <cstdint>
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
    case Decode::kMicrosecondsAsSeconds:
      if (auto v = value.Uint64()) return static_cast<double>(*v) / kMicrosecondsPerSecond;
      return std::nullopt;
    case Decode::kUint64:
      if (auto v = value.Uint64()) return static_cast<double>(*v);
      return std::nullopt;
    case Decode::kUint64UnlessUnset:
      if (auto v = value.Uint64(); v && *v != kNoValueMarker) return static_cast<double>(*v);
      return std::nullopt;
    case Decode::kNanosecondsAsSecondsUnlessUnset:
      if (auto v = value.Uint64(); v && *v != kNoValueMarker) {
        return static_cast<double>(*v) / kNanosecondsPerSecond;
      }
      return std::nullopt;
    case Decode::kUint32:
      if (auto v = value.Uint32()) return static_cast<double>(*v);
      return std::nullopt;
    case Decode::kText:
      if (const std::string* s = value.Text()) {
        text = *s;
        return 1.0;
      }
      return std::nullopt;
    case Decode::kNone:
      break;
  }
  return std::nullopt;
}

namespace {

void Emit(metrics::SampleSink& sink, const metrics::baseMetrics& base, const UnitRoute& route,
          const UnitEntry& unit, std::string_view state, std::string_view text, double value) {
  std::array<std::string_view, kMaxUnitLabels> labels;
  size_t count = 0;
  for (LabelFrom from : route.label_values) {
    switch (from) {
      case LabelFrom::kUnitName:
        labels[count++] = unit.name;
        break;
      case LabelFrom::kUnitType:
        labels[count++] = unitType(unit.name);
        break;
      case LabelFrom::kState:
        labels[count++] = state;
        break;
      case LabelFrom::kText:
        labels[count++] = text;
        break;
      case LabelFrom::kEmpty:
        labels[count++] = {};
        break;
    }
  }
  base.collect(sink, std::span<const std::string_view>(labels.data(), count), value);
}

// What a step without a read gives: the unit states, or a start time of 0.
void EmitWithoutRead(metrics::SampleSink& sink, const metrics::baseMetrics& base,
                     const UnitRoute& route, const UnitEntry& unit) {
  if (route.step == UnitStep::kStates) {
    for (std::string_view state : kUnitStates) {
      Emit(sink, base, route, unit, state, {}, unit.active_state == state ? 1.0 : 0.0);
    }
    return;
  }
  Emit(sink, base, route, unit, {}, {}, 0);
}

}  // namespace

void collectUnitMetrics(Bus& bus, metrics::SampleSink& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window) {
  // Each unit's route, found once for its request and its delivery, and the escaped object
  // paths of the reads, written in one pass while the list is in the cache.
  std::vector<const UnitRoute*> routes(units.size());
  std::string escaped;
  std::vector<uint32_t> escaped_ends(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    routes[i] = RouteFor(family, units[i].name);
    if (routes[i] != nullptr && routes[i]->Reads(units[i].active_state)) {
      AppendEscapedUnitName(escaped, units[i].name);
    }
    escaped_ends[i] = static_cast<uint32_t>(escaped.size());
  }
  auto request = [&](size_t i, PropertyRequest& next) {
    const size_t start = i == 0 ? 0 : escaped_ends[i - 1];
    if (start == escaped_ends[i]) return false;
    next.SetEscapedUnitProperty(std::string_view(escaped).substr(start, escaped_ends[i] - start),
                                routes[i]->interface, routes[i]->property);
    return true;
  };
  auto deliver = [&](size_t i, const Result<Value>* reply) {
    const UnitEntry& unit = units[i];
    const UnitRoute* route = routes[i];
    if (route == nullptr) return;
    // No reply: the step made no read.
    if (reply == nullptr) return EmitWithoutRead(sink, base, *route, unit);
    // A failed read, or a value of another type, leaves the sample out without a word.
    if (!reply->ok()) return;
    std::string_view text;
    if (auto value = DecodeUnitValue(route->decode, reply->value(), text)) {
      Emit(sink, base, *route, unit, {}, text, *value);
    }
  };
  ReadProperties(bus, units.size(), window, request, deliver);
}

}  // namespace unitscope::systemd
