#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/family_switches.h"
#include "common/result.h"

namespace unitscope::config {

struct Field;
// The keys of one YAML mapping that a settings record knows.
using Fields = std::vector<Field>;

// Which integers or durations a setting takes.
enum class Bound { kAny, kPositive, kNotNegative };

// The integers, or durations in nanoseconds, a setting takes beyond its Bound: min to max, both
// included; with zero_too, zero as well (a setting whose zero means "the default").
struct Range {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  bool zero_too = false;
};

// How long a text setting may be, in bytes and, for a file path, in names between slashes.
struct TextBound {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  size_t max_parts = std::numeric_limits<size_t>::max();
};

// One key and the setting that its value fills: a text, an integer, a duration, a boolean, a
// boolean that may also be "auto", or a nested mapping with keys of its own.
struct Field {
  std::string_view key;
  std::variant<std::string*, int64_t*, std::chrono::nanoseconds*, bool*, OnOffAuto*, const Fields*>
      target;
  Bound bound = Bound::kAny;
  // A setting added after files were written: a null mapping around it leaves it alone, so such
  // a file keeps doing what it did.
  bool kept_by_null_mapping = false;
  std::optional<Range> range{};
  std::optional<TextBound> text_bound{};
};

// Decodes the first YAML document of `text` over the settings named by `fields`:
// - keys match exactly; unknown keys are ignored at every level; a repeated key takes its last
//   value; an absent key leaves its setting alone;
// - an empty value, "~" or null sets the zero value (a null mapping zeroes all its settings);
// - a text takes the literal text of any scalar; an integer takes an integer, or a number cut
//   toward zero; a duration takes duration text or an integer count of nanoseconds; a boolean
//   takes the YAML 1.1 words, and a switch that may be auto those words or the text auto;
// - a value of the wrong kind leaves its setting alone; the others still decode, and all such
//   values are reported together in one error, each with its line, tag, value and kind;
// - a bounded integer or duration out of its bound (null included: it means zero) is a value
//   of the wrong kind ("is not positive", "is negative"), and then one out of its range ("is
//   less than 100ms", "is more than 64"); a text longer than its bound too ("is longer than
//   4096 bytes", "has more than 64 path components"); a null mapping leaves bounded settings, and
//   those marked kept_by_null_mapping, alone.
// Text that is not well-formed YAML (or not UTF-8), or that may hold more values than any
// settings file needs (over ten thousand), changes nothing. Text with no document at
// all changes nothing and gives the end-of-input error (see IsEndOfInput).
Status DecodeYaml(std::string_view text, const Fields& fields);

// Whether the error says that the text held no YAML document.
bool IsEndOfInput(const Error& error);

}  // namespace unitscope::config
