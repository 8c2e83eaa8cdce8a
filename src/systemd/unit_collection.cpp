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

void Emit(metrics::SampleBatch& sink, const metrics::baseMetrics& base, const UnitRoute& route,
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

// Whether the unit's step makes a read: not for the unit states, nor for the start time of a
// unit that is not active.
bool Reads(const UnitRoute* route, const UnitEntry& unit) {
  if (route == nullptr || route->decode == Decode::kUnitStates) return false;
  return route->decode != Decode::kActiveMicroseconds || unit.active_state == "active";
}

// What a route that makes no read gives: the unit states, or a start time of 0.
void EmitWithoutRead(metrics::SampleBatch& sink, const metrics::baseMetrics& base,
                     const UnitRoute& route, const UnitEntry& unit) {
  if (route.decode == Decode::kUnitStates) {
    for (std::string_view state : kUnitStates) {
      Emit(sink, base, route, unit, state, {}, unit.active_state == state ? 1.0 : 0.0);
    }
    return;
  }
  Emit(sink, base, route, unit, {}, {}, 0);
}

// Asks for the cache line at `address` without waiting for it. GCC takes __builtin_prefetch for
// a function without effects and drops calls to a helper built on it, hence the asm.
inline void Prefetch(const void* address) {
  if (address == nullptr) return;
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

// A unit's texts lie in a unit list of several hundred kilobytes, which the bus traffic between
// two deliveries pushes out of the cache; waiting for them cost more than the rest of a step. So
// each delivery asks for the rows a few steps ahead, the row first and its texts once it is there.
void PrefetchAhead(const std::vector<UnitEntry>& units, size_t step) {
  constexpr size_t kRowsAhead = 8;
  constexpr size_t kTextsAhead = 4;
  if (step + kRowsAhead < units.size()) Prefetch(&units[step + kRowsAhead]);
  if (step + kTextsAhead < units.size()) {
    const UnitEntry& unit = units[step + kTextsAhead];
    Prefetch(unit.name.data());
    Prefetch(unit.active_state.data());
  }
}

}  // namespace

void collectUnitMetrics(Bus& bus, metrics::SampleStream& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window) {
  // Each unit's route, found once for its request and its delivery, and the object paths of the
  // reads, written in one pass while the list is in the cache: one after another, the paths
  // are read back in order at the speed of memory.
  std::vector<const UnitRoute*> routes(units.size());
  std::string paths;
  std::vector<uint32_t> path_ends(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    routes[i] = RouteFor(family, units[i].name);
    if (Reads(routes[i], units[i])) AppendEscapedUnitName(paths, units[i].name);
    path_ends[i] = static_cast<uint32_t>(paths.size());
  }
  // Consecutive units mostly share a route, so only the path is written for each.
  const UnitRoute* written = nullptr;
  auto request = [&](size_t i, PropertyRequest& next) {
    const size_t path_start = i == 0 ? 0 : path_ends[i - 1];
    if (path_start == path_ends[i]) return false;
    const UnitRoute* route = routes[i];
    if (route != written) {
      SetUnitPropertyRequest(next, units[i].name, route->interface, route->property);
      written = route;
    } else {
      next.path.assign(kUnitPathPrefix);
      next.path.append(paths, path_start, path_ends[i] - path_start);
    }
    return true;
  };
  metrics::SampleBatch batch(sink);
  auto deliver = [&](size_t i, const Result<Value>* reply) {
    PrefetchAhead(units, i);
    const UnitEntry& unit = units[i];
    const UnitRoute* route = routes[i];
    if (route == nullptr) return;
    // No reply: the step made no read.
    if (reply == nullptr) return EmitWithoutRead(batch, base, *route, unit);
    // A failed read, or a value of another type, leaves the sample out without a word.
    if (!reply->ok()) return;
    std::string_view text;
    if (auto value = DecodeUnitValue(route->decode, reply->value(), text)) {
      Emit(batch, base, *route, unit, {}, text, *value);
    }
  };
  ReadProperties(bus, units.size(), window, request, deliver);
}

}  // namespace unitscope::systemd
