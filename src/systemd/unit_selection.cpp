#include "systemd/unit_selection.h"

#include <fmt/format.h>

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

std::vector<UnitEntry> filterUnits(const std::vector<UnitEntry>& units, const RE2& include,
                                   const RE2& exclude) {
  std::vector<UnitEntry> selected;
  selected.reserve(units.size());
  for (const UnitEntry& unit : units) {
    const re2::StringPiece name(unit.name.data(), unit.name.size());
    if (!RE2::PartialMatch(name, include)) continue;
    if (RE2::PartialMatch(name, exclude)) continue;
    if (unit.load_state != kRequiredLoadState) continue;
    selected.push_back(unit);
  }
  return selected;
}

}  // namespace unitscope::systemd
