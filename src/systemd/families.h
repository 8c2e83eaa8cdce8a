#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "systemd/unit_list.h"
#include "systemd/unit_readers.h"

namespace unitscope::systemd {

// Fixed settings: families 12 and 17 to 20 are read.
inline constexpr bool kRestartCountEnabled = true;
inline constexpr bool kIPAccountingEnabled = true;

enum class FamilyKind { kBootStages, kWatchdog, kPerUnit };

using UnitReader = UnitRead (*)(const UnitEntry& unit, std::string_view family);

// Which units a per-unit family reads, and how: the first route whose suffix ends the unit's
// name applies (an empty suffix takes every unit); a unit without a route gets no sample.
struct UnitRoute {
  std::string_view suffix;
  UnitReader read;
};

struct SystemdFamily {
  std::string_view name;
  std::string_view help;
  std::vector<std::string> labels;
  FamilyKind kind;
  std::vector<UnitRoute> routes;
};

// The 24 systemd families in registration order.
const std::vector<SystemdFamily>& SystemdFamilies();
// The family of that name, or null.
const SystemdFamily* FindSystemdFamily(std::string_view name);

// What the family takes from the unit; nothing when no route applies.
UnitRead PlanUnitRead(const SystemdFamily& family, const UnitEntry& unit);

}  // namespace unitscope::systemd
