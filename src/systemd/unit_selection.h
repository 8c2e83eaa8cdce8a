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

// A built-in pattern, framed and compiled once and never destroyed (scrapes may still run while
// the process exits); one that does not compile is a programming error (`what` names it).
const RE2& CompileFixedPattern(std::string_view what, std::string_view pattern);

// A non-owning handle on a never-destroyed pattern, to stand where a configured one may.
std::shared_ptr<const RE2> FixedPatternHandle(const RE2& pattern);

// A configured pattern text, framed and compiled as the unit patterns are. A text that does not
// compile on its own is logged at warning ("Invalid <what> pattern ...") and `fallback`, which
// must never be destroyed, serves in its place.
std::shared_ptr<const RE2> CompileConfiguredPattern(std::string_view what, std::string_view pattern,
                                                    const RE2& fallback);

// The fixed include and exclude patterns, compiled once: they never change.
const RE2& IncludeUnitPattern();
const RE2& ExcludeUnitPattern();

// The compiled include and exclude patterns that every per-unit family selects with. Built once
// at set-up and only read afterwards, by any number of collections at once.
struct UnitSelection {
  std::shared_ptr<const RE2> include;
  std::shared_ptr<const RE2> exclude;
};

// The default patterns.
const UnitSelection& DefaultUnitSelection();

// Compiles the configured pattern texts. A text that does not compile on its own is logged at
// warning and the default pattern serves in its place.
UnitSelection NewUnitSelection(std::string_view include, std::string_view exclude);

// The loaded units whose whole name matches `include` and not `exclude`, in input order.
std::vector<UnitEntry> filterUnits(const std::vector<UnitEntry>& units, const RE2& include,
                                   const RE2& exclude);

}  // namespace unitscope::systemd
