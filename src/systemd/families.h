#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace unitscope::systemd {

// The value systemd reports for "no value" in a 64-bit property.
inline constexpr uint64_t kNoValueMarker = UINT64_MAX;

enum class FamilyKind : uint8_t { kBootStages, kWatchdog, kPerUnit };

// Families that the configuration may leave out; a family left out is not registered, so it
// costs no call at all.
enum class FamilyGroup : uint8_t { kAlways, kRestartCount, kIPAccounting, kResourceAccounting };

struct FamilySwitches {
  bool restart_count = true;
  bool ip_accounting = true;
  bool resource_accounting = false;

  bool Enabled(FamilyGroup group) const;
};

// How one unit's read becomes zero or one sample value. Each accepts exactly one D-Bus type; a
// value of any other type, or a failed read, gives no sample.
enum class Decode : uint8_t {
  kUnitStates,          // no read: five samples from the row's active state, one per state
  kMicroseconds,        // "t", in seconds
  kActiveMicroseconds,  // "t" in seconds, read only for an "active" unit; 0 without a read else
  kCount64,             // "t" as it is
  kTasks,               // "t" as it is; none for the no-value marker
  kNanoseconds,         // "t" in seconds; none for the no-value marker
  kCount32,             // "u" as it is
  kText,                // "s": the value 1, the text in the route's text label
};

// Where each label value of a unit sample comes from.
enum class LabelFrom : uint8_t { kUnitName, kUnitType, kState, kText, kEmpty };

// Which units a per-unit family reads, and how, as systemd's bus_properties_map describes a
// property: the first route whose suffix ends the unit's name applies (an empty suffix takes
// every unit); a unit without a route gets no sample. Interface and property are literals, so
// their data is NUL-terminated for sd-bus.
struct UnitRoute {
  std::string_view suffix;
  std::string_view interface;  // empty for kUnitStates
  std::string_view property;
  Decode decode;
  std::string_view text_label = {};  // kText: the label that carries the property's text
  // Filled in once when the table is built, in the order of the family's labels.
  std::vector<LabelFrom> label_values = {};
};

// One row of the family table: everything a family's collection needs, resolved once.
struct SystemdFamily {
  std::string_view name;
  std::string_view help;
  std::vector<std::string> labels;
  FamilyKind kind;
  // kBootStages: which of a stage's two timestamps it reports ("Timestamp" or
  // "TimestampMonotonic"); kWatchdog: the manager property read for the device, empty for the
  // enabled flag.
  std::string_view manager_property = {};
  std::vector<UnitRoute> routes = {};
  FamilyGroup group = FamilyGroup::kAlways;
};

// The systemd families in registration order: the 24 of every host, then the opt-in ones.
const std::vector<SystemdFamily>& SystemdFamilies();

// The row of that name, for registration; a name not in the table is an error.
Result<const SystemdFamily*> FindSystemdFamily(std::string_view name);

// The route that serves the unit, or null.
const UnitRoute* RouteFor(const SystemdFamily& family, std::string_view unit_name);

}  // namespace unitscope::systemd
