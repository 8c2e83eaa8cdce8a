#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/family_switches.h"
#include "common/result.h"

namespace unitscope::systemd {

// The value systemd reports for "no value" in a 64-bit property.
inline constexpr uint64_t kNoValueMarker = UINT64_MAX;

// Where a family's samples come from.
enum class FamilyKind : uint8_t {
  kBootStages,        // two manager properties per boot stage
  kWatchdogEnabled,   // whether the manager names a watchdog device
  kWatchdogProperty,  // one manager property, labelled with the watchdog device
  kPerUnit,           // the unit list, and per unit at most two properties of the unit
};

// What one unit's step does.
enum class UnitStep : uint8_t {
  kStates,          // no read: one sample per active state, 1 for the state the unit list gives
  kRead,            // reads the route's property
  kReadWhenActive,  // reads it for an active unit; any other unit gets 0 without a read
  kSubState,        // no read: one sample, 1, labelled with the sub-state the unit list gives
};

// How the reply to a read becomes the sample value. Each accepts exactly one D-Bus type; a value
// of any other type, or a failed read, gives no sample.
enum class Decode : uint8_t {
  kNone,                             // the step makes no read
  kMicrosecondsAsSeconds,            // "t"
  kUint64,                           // "t" as it is
  kUint64UnlessUnset,                // "t" as it is; none for the no-value marker
  kNanosecondsAsSecondsUnlessUnset,  // "t"; none for the no-value marker
  kUint32,                           // "u" as it is
  kText,                             // "s": the value 1, the text in the route's text label
  // "t" of the property, microseconds of the wall clock; when it has no value (0 or the marker),
  // "t" of the fallback property, microseconds of the monotonic clock, put on the wall clock.
  kWallOrMonotonicMicroseconds,
  // "i" of the property, how the main process ended (CLD_EXITED, CLD_KILLED, CLD_DUMPED) in the
  // route's text label; "i" of the second property, its exit status or signal, as the value.
  // None while it never ran (0), or for any other way of ending.
  kExitStatusByCode,
};

// Whether the decoding takes the route's two reads.
constexpr bool TakesTwoReads(Decode decode) {
  return decode == Decode::kWallOrMonotonicMicroseconds || decode == Decode::kExitStatusByCode;
}

// Where each label value of a unit sample comes from.
enum class LabelFrom : uint8_t { kUnitName, kUnitType, kState, kSubState, kText, kEmpty };

// Which units a per-unit family reads, and how, as systemd's bus_properties_map describes a
// property: the first route whose suffix ends the unit's name applies (an empty suffix takes
// every unit); a unit without a route gets no sample. Interface and property are literals, so
// their data is NUL-terminated for sd-bus.
struct UnitRoute {
  std::string_view suffix;
  UnitStep step = UnitStep::kRead;
  std::string_view interface = {};
  std::string_view property = {};
  Decode decode = Decode::kNone;
  // kText, kExitStatusByCode: the label that carries the text the value decodes to.
  std::string_view text_label = {};
  // A decoding that takes two reads: the second property read, of the same interface.
  std::string_view second_property = {};
  // Filled in once when the table is built, in the order of the family's labels.
  std::vector<LabelFrom> label_values = {};

  // The reads the step makes for a unit it reads.
  size_t ReadCount() const { return second_property.empty() ? 1 : 2; }

  // Whether the step for this unit reads the property.
  bool Reads(std::string_view active_state) const {
    return step == UnitStep::kRead ||
           (step == UnitStep::kReadWhenActive && active_state == "active");
  }
};

// One row of the family table: everything a family's collection needs, resolved once.
struct SystemdFamily {
  std::string_view name;
  std::string_view help;
  std::vector<std::string> labels;
  FamilyKind kind;
  // kBootStages: which of a stage's two timestamps the family reports.
  std::string_view stage_timestamp = {};
  // kWatchdogProperty: the manager property it reports.
  std::string_view manager_property = {};
  std::vector<UnitRoute> routes = {};              // kPerUnit
  FamilySwitches::Switch family_switch = nullptr;  // null: every host has the family
  // The per-unit family whose pass over the units also makes this family's reads: it then costs
  // no connection or unit list of its own, and is not a collector of its own. Empty: its own.
  std::string_view read_with = {};
};

// The kinds of unit with a control group of their own, each with the interface that has its
// cgroup's properties.
struct ControlGroupKind {
  std::string_view suffix;
  std::string_view interface;
};
inline constexpr std::array<ControlGroupKind, 3> kControlGroupKinds = {{
    {".service", "org.freedesktop.systemd1.Service"},
    {".scope", "org.freedesktop.systemd1.Scope"},
    {".slice", "org.freedesktop.systemd1.Slice"},
}};

// The most labels a family has; a unit sample's label values are built in place.
inline constexpr size_t kMaxUnitLabels = 4;

// The systemd families in registration order: the 24 of every host, then the opt-in ones; a
// family read with another comes after it.
const std::vector<SystemdFamily>& SystemdFamilies();

// The row of that name, for registration; a name not in the table is an error.
Result<const SystemdFamily*> FindSystemdFamily(std::string_view name);

// The families read in the pass of this one, the switched off ones included.
std::vector<const SystemdFamily*> FamiliesReadWith(const SystemdFamily& family);

// The route that serves the unit, or null.
const UnitRoute* RouteFor(const SystemdFamily& family, std::string_view unit_name);

}  // namespace unitscope::systemd
