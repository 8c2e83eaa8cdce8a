#include "systemd/unit_collection.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "systemd/property_pipeline.h"
#include "systemd/property_read.h"
#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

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
    case Decode::kWallOrMonotonicMicroseconds:  // two reads: DecodeTwoReads
    case Decode::kExitStatusByCode:
    case Decode::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<double> DecodeWallOrMonotonic(std::optional<uint64_t> wall,
                                            std::optional<uint64_t> monotonic,
                                            int64_t wall_minus_monotonic_us) {
  if (!wall || !monotonic) return std::nullopt;
  auto set = [](uint64_t v) { return v != 0 && v != kNoValueMarker; };
  if (set(*wall)) return static_cast<double>(*wall) / kMicrosecondsPerSecond;
  if (!set(*monotonic)) return std::nullopt;
  // In doubles: a monotonic time near the marker must not wrap.
  return (static_cast<double>(wall_minus_monotonic_us) + static_cast<double>(*monotonic)) /
         kMicrosecondsPerSecond;
}

std::optional<double> DecodeExitStatus(std::optional<int32_t> code, std::optional<int32_t> status,
                                       std::string_view& how) {
  if (!code || !status) return std::nullopt;
  switch (*code) {
    case CLD_EXITED:
      how = "exited";
      break;
    case CLD_KILLED:
      how = "killed";
      break;
    case CLD_DUMPED:
      how = "dumped";
      break;
    default:  // 0 while it never ran; systemd keeps no other
      return std::nullopt;
  }
  return static_cast<double>(*status);
}

std::optional<double> DecodeTwoReads(Decode decode, const Value* first, const Value* second,
                                     int64_t wall_minus_monotonic_us, std::string_view& text) {
  switch (decode) {
    case Decode::kWallOrMonotonicMicroseconds:
      return DecodeWallOrMonotonic(first ? first->Uint64() : std::nullopt,
                                   second ? second->Uint64() : std::nullopt,
                                   wall_minus_monotonic_us);
    case Decode::kExitStatusByCode:
      return DecodeExitStatus(first ? first->Int32() : std::nullopt,
                              second ? second->Int32() : std::nullopt, text);
    default:
      return std::nullopt;
  }
}

int64_t WallMinusMonotonicMicroseconds() {
  timespec wall{};
  timespec monotonic{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  auto us = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000; };
  return us(wall) - us(monotonic);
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
      case LabelFrom::kSubState:
        labels[count++] = unit.sub_state;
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

// What a step without a read gives: the unit states, the sub-state, or a start time of 0.
void EmitWithoutRead(metrics::SampleSink& sink, const metrics::baseMetrics& base,
                     const UnitRoute& route, const UnitEntry& unit) {
  switch (route.step) {
    case UnitStep::kStates:
      for (std::string_view state : kUnitStates) {
        Emit(sink, base, route, unit, state, {}, unit.active_state == state ? 1.0 : 0.0);
      }
      return;
    case UnitStep::kSubState:
      Emit(sink, base, route, unit, {}, {}, 1);
      return;
    case UnitStep::kRead:
    case UnitStep::kReadWhenActive:
      Emit(sink, base, route, unit, {}, {}, 0);
      return;
  }
}

}  // namespace

void collectUnitMetrics(Bus& bus, metrics::SampleSink& sink, const metrics::baseMetrics& base,
                        const SystemdFamily& family, const std::vector<UnitEntry>& units,
                        size_t window, std::span<const FamilyReadWith> read_with,
                        std::optional<int64_t> wall_minus_monotonic_us) {
  // The family, then those read with it: each unit gets one step per read any of their routes
  // makes, so that a unit's reads, whoever makes them, go out and come back together.
  struct Reader {
    const SystemdFamily* family;
    const metrics::baseMetrics* base;
  };
  std::vector<Reader> readers{{&family, &base}};
  for (const FamilyReadWith& other : read_with) readers.push_back({other.family, other.base});
  std::vector<uint8_t> slot_reader;  // a unit's step -> its reader
  std::vector<uint8_t> slot_read;    // a unit's step -> which read of that reader's route
  for (size_t r = 0; r < readers.size(); ++r) {
    size_t reads = 1;
    for (const UnitRoute& route : readers[r].family->routes) {
      reads = std::max(reads, route.ReadCount());
    }
    for (size_t read = 0; read < reads; ++read) {
      slot_reader.push_back(static_cast<uint8_t>(r));
      slot_read.push_back(static_cast<uint8_t>(read));
    }
  }
  const size_t slots = slot_reader.size();
  const size_t reader_count = readers.size();
  const int64_t clock_offset =
      wall_minus_monotonic_us ? *wall_minus_monotonic_us : WallMinusMonotonicMicroseconds();

  // Each unit's routes, found once for its requests and its deliveries, and the escaped object
  // paths of the reads, written in one pass while the list is in the cache.
  std::vector<const UnitRoute*> routes(units.size() * reader_count);
  std::string escaped;
  std::vector<uint32_t> escaped_ends(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    bool reads = false;
    for (size_t r = 0; r < reader_count; ++r) {
      const UnitRoute* route = RouteFor(*readers[r].family, units[i].name);
      routes[i * reader_count + r] = route;
      reads = reads || (route != nullptr && route->Reads(units[i].active_state));
    }
    if (reads) AppendEscapedUnitName(escaped, units[i].name);
    escaped_ends[i] = static_cast<uint32_t>(escaped.size());
  }
  // The route of step s, and which of its reads the step makes, if it makes one.
  auto route_at = [&](size_t s, size_t& read) -> const UnitRoute* {
    const size_t i = s / slots;
    const size_t slot = s % slots;
    read = slot_read[slot];
    return routes[i * reader_count + slot_reader[slot]];
  };
  auto request = [&](size_t s, PropertyRequest& next) {
    const size_t i = s / slots;
    const size_t start = i == 0 ? 0 : escaped_ends[i - 1];
    if (start == escaped_ends[i]) return false;
    size_t read = 0;
    const UnitRoute* route = route_at(s, read);
    if (route == nullptr || !route->Reads(units[i].active_state) || read >= route->ReadCount()) {
      return false;
    }
    next.SetEscapedUnitProperty(std::string_view(escaped).substr(start, escaped_ends[i] - start),
                                route->interface,
                                read == 0 ? route->property : route->second_property);
    return true;
  };
  // A two-read route's first value, held until its second comes: the two are consecutive steps.
  std::optional<Value> first_of_two;
  auto deliver = [&](size_t s, const Result<Value>* reply) {
    const UnitEntry& unit = units[s / slots];
    const metrics::baseMetrics& to = *readers[slot_reader[s % slots]].base;
    size_t read = 0;
    const UnitRoute* route = route_at(s, read);
    if (route == nullptr) return;
    // No reply: the step made no read, and the route's first step speaks for it.
    if (reply == nullptr) {
      if (read == 0 && !route->Reads(unit.active_state)) EmitWithoutRead(sink, to, *route, unit);
      return;
    }
    // A failed read, or a value of another type, leaves the sample out without a word.
    std::string_view text;
    if (route->ReadCount() == 2) {
      if (read == 0) {
        first_of_two.reset();
        // Both decodings take a number: a text or container a peer sends instead is not copied.
        if (reply->ok() && !std::holds_alternative<std::string>(reply->value().data) &&
            !std::holds_alternative<std::vector<Value>>(reply->value().data)) {
          first_of_two = reply->value();
        }
        return;
      }
      const Value* first = first_of_two ? &*first_of_two : nullptr;
      const Value* second = reply->ok() ? &reply->value() : nullptr;
      if (auto value = DecodeTwoReads(route->decode, first, second, clock_offset, text)) {
        Emit(sink, to, *route, unit, {}, text, *value);
      }
      return;
    }
    if (!reply->ok()) return;
    if (auto value = DecodeUnitValue(route->decode, reply->value(), text)) {
      Emit(sink, to, *route, unit, {}, text, *value);
    }
  };
  ReadProperties(bus, units.size() * slots, window, request, deliver);
}

}  // namespace unitscope::systemd
