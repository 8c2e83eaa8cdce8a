#include "systemd/unit_selection.h"

#include <fmt/format.h>

#include "metrics/go_text.h"

namespace unitscope::systemd {

std::string_view unitType(std::string_view unit_name) {
  const size_t dot = unit_name.rfind('.');
  if (dot == std::string_view::npos) return unit_name;
  return unit_name.substr(dot + 1);
}

std::unique_ptr<RE2> CompileUnitPattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(fmt::format("^(?:{})$", pattern), options);
}

namespace {

const RE2& CompileFixed(std::string_view pattern) {
  // Never destroyed: scrapes may still run while the process exits.
  auto* compiled = CompileUnitPattern(pattern).release();
  if (!compiled->ok()) {
    Fatal(fmt::format("unit pattern {}: {}", pattern, compiled->error()));
  }
  return *compiled;
}

}  // namespace

const RE2& IncludeUnitPattern() {
  static const RE2& pattern = CompileFixed(kUnitIncludePattern);
  return pattern;
}

const RE2& ExcludeUnitPattern() {
  static const RE2& pattern = CompileFixed(kUnitExcludePattern);
  return pattern;
}

namespace {

// Whether the pattern matches the whole name. The two fixed patterns are matched in plain code,
// as RE2 reads them: "." takes any UTF-8 character but a line break, so ".*" takes a valid UTF-8
// name without one. RE2 costs more per unit than the rest of its selection and its reads.
bool Matches(const RE2& pattern, std::string_view name) {
  const bool include = &pattern == &IncludeUnitPattern();
  if (include || &pattern == &ExcludeUnitPattern()) {
    if (!include && !name.ends_with(".device")) return false;
    return name.find('\n') == std::string_view::npos && metrics::IsValidUtf8(name);
  }
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

}  // namespace

std::vector<UnitEntry> filterUnits(const std::vector<UnitEntry>& units, const RE2& include,
                                   const RE2& exclude) {
  std::vector<UnitEntry> selected;
  selected.reserve(units.size());
  for (const UnitEntry& unit : units) {
    if (!Matches(include, unit.name)) continue;
    if (Matches(exclude, unit.name)) continue;
    if (unit.load_state != kRequiredLoadState) continue;
    selected.push_back(unit);
  }
  return selected;
}

}  // namespace unitscope::systemd
