#include "systemd/unit_selection.h"

#include <fmt/format.h>

#include "common/go_text.h"
#include "logging/logger.h"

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

const RE2& CompileFixedPattern(std::string_view what, std::string_view pattern) {
  auto* compiled = CompileUnitPattern(pattern).release();
  if (!compiled->ok()) {
    Fatal(fmt::format("{} pattern {}: {}", what, pattern, compiled->error()));
  }
  return *compiled;
}

std::shared_ptr<const RE2> FixedPatternHandle(const RE2& pattern) {
  return std::shared_ptr<const RE2>(std::shared_ptr<const RE2>(), &pattern);
}

std::shared_ptr<const RE2> CompileConfiguredPattern(std::string_view what, std::string_view pattern,
                                                    const RE2& fallback) {
  // The text is checked alone first: one that is valid by itself has balanced groups, so the
  // frame anchors all of it ("a)|(b" would otherwise compile to an unanchored alternation), and
  // the error names the operator's text rather than the framed one.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 alone(re2::StringPiece(pattern.data(), pattern.size()), options);
  std::shared_ptr<const RE2> framed;
  if (alone.ok()) framed = CompileUnitPattern(pattern);
  if (!alone.ok() || !framed->ok()) {
    const std::string& error = alone.ok() ? framed->error() : alone.error();
    logging::Logf(logging::Level::kWarning, "Invalid {} pattern {}: {}, using the default", what,
                  GoQuote(pattern), error);
    return FixedPatternHandle(fallback);
  }
  return framed;
}

const RE2& IncludeUnitPattern() {
  static const RE2& pattern = CompileFixedPattern("unit", kUnitIncludePattern);
  return pattern;
}

const RE2& ExcludeUnitPattern() {
  static const RE2& pattern = CompileFixedPattern("unit", kUnitExcludePattern);
  return pattern;
}

const UnitSelection& DefaultUnitSelection() {
  static const auto* selection = new UnitSelection{FixedPatternHandle(IncludeUnitPattern()),
                                                   FixedPatternHandle(ExcludeUnitPattern())};
  return *selection;
}

UnitSelection NewUnitSelection(std::string_view include, std::string_view exclude) {
  return {CompileConfiguredPattern("unit", include, IncludeUnitPattern()),
          CompileConfiguredPattern("unit", exclude, ExcludeUnitPattern())};
}

namespace {

// Whether the pattern matches the whole name. The two fixed patterns are matched in plain code,
// as RE2 reads them: "." takes any UTF-8 character but a line break, so ".*" takes a valid UTF-8
// name without one. RE2 costs more per unit than the rest of its selection and its reads.
bool Matches(const RE2& pattern, std::string_view name) {
  const bool include = &pattern == &IncludeUnitPattern();
  if (include || &pattern == &ExcludeUnitPattern()) {
    if (!include && !name.ends_with(".device")) return false;
    return name.find('\n') == std::string_view::npos && IsValidUtf8(name);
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
