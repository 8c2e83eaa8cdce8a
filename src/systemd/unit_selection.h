#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "systemd/unit_list.h"

namespace unitscope::systemd {

inline constexpr std::string_view kUnitIncludePattern = ".*";
inline constexpr std::string_view kUnitExcludePattern = ".*\\.(device)";
inline constexpr std::string_view kRequiredLoadState = "loaded";

// The text after the last "." of a unit name; the whole name when it has none.
std::string_view unitType(std::string_view unit_name);

// Puts a pattern text into the anchored frame "^(?:%s)$" and compiles it.
std::unique_ptr<RE2> CompileUnitPattern(std::string_view pattern);

// The fixed include and exclude patterns, compiled once: they never change.
const RE2& IncludeUnitPattern();
const RE2& ExcludeUnitPattern();

// The loaded units whose whole name matches `include` and not `exclude`, in input order.
std::vector<UnitEntry> filterUnits(const std::vector<UnitEntry>& units, const RE2& include,
                                   const RE2& exclude);

}  // namespace unitscope::systemd
