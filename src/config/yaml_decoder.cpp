#include "config/yaml_decoder.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/duration.h"
#include "common/go_text.h"

namespace unitscope::config {
namespace {

constexpr std::string_view kEndOfInput = "EOF: the file holds no YAML document";
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Longer values are cut in messages: the line and the start are enough to find them.
constexpr size_t kShownValueBytes = 64;
// The message is one log line: a file full of wrong values must not make it a huge one.
constexpr size_t kShownMismatches = 10;
// yaml-cpp builds the whole document before anything is decoded, a few hundred bytes per node,
// and the heap keeps what it grew to: a file of a hundred thousand values would cost hundreds of
// megabytes for the life of the process. A settings file needs a few dozen.
constexpr size_t kMaxValues = 10000;

// What a scalar means under the YAML 1.1 resolution rules, or under its explicit tag.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kFloat, kStr, kOther } kind = kStr;
  bool boolean = false;
  std::optional<int64_t> integer;  // empty for an integer beyond int64
  double real = 0;

  static Scalar Of(Kind kind) {
    Scalar scalar;
    scalar.kind = kind;
    return scalar;
  }
};

// YAML 1.1 booleans, each in lower case, capitalised or in capitals.
std::optional<bool> BoolWord(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Decimal, 0x hexadecimal, 0o or leading-0 octal and 0b binary, with an optional sign and
// underscores between digits. False when the text is not written as an integer at all.
bool ParseInteger(std::string_view text, std::optional<int64_t>& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2, text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8, text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8, text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_') return false;
  std::string digits = WithoutUnderscores(text);
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (end != digits.data() + digits.size()) return false;
  value.reset();
  if (ec == std::errc::result_out_of_range) return true;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (negative && magnitude <= kMaxMagnitude) {
    value = static_cast<int64_t>(~magnitude + 1);
  } else if (!negative && magnitude < kMaxMagnitude) {
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// [-+]? digits [. digits] [e [-+] digits], digits on at least one side of the point; and the
// YAML words for infinity and not-a-number.
bool ParseFloat(std::string_view text, double& value) {
  std::string_view unsigned_text = text;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    value = text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    value = NAN;
    return true;
  }
  std::string plain = WithoutUnderscores(text);
  std::string_view rest = plain;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  auto digits = [&] {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n;
  };
  std::string_view number = rest;
  size_t mantissa = digits();
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    if (digits() == 0) return false;
  }
  if (!rest.empty()) return false;
  double magnitude = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (end != number.data() + number.size()) return false;
  // Out of range: from_chars leaves the value alone; the number is then as large as it gets.
  if (ec == std::errc::result_out_of_range) magnitude = HUGE_VAL;
  value = negative ? -magnitude : magnitude;
  return true;
}

Scalar ResolvePlain(std::string_view text) {
  Scalar scalar;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    scalar.kind = Scalar::kNull;
  } else if (std::optional<bool> word = BoolWord(text)) {
    scalar.kind = Scalar::kBool;
    scalar.boolean = *word;
  } else if (ParseInteger(text, scalar.integer)) {
    scalar.kind = Scalar::kInt;
  } else if (ParseFloat(text, scalar.real)) {
    scalar.kind = Scalar::kFloat;
  } else {
    scalar.kind = Scalar::kStr;
  }
  return scalar;
}

// yaml-cpp marks plain scalars "?" and quoted or block ones "!"; anything else was written.
bool HasExplicitTag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  return !tag.empty() && tag != "?" && tag != "!";
}

// For a scalar or null node only.
Scalar Resolve(const YAML::Node& node) {
  if (node.IsNull()) return Scalar::Of(Scalar::kNull);
  const std::string& tag = node.Tag();
  if (tag == "!") return Scalar::Of(Scalar::kStr);
  Scalar plain = ResolvePlain(node.Scalar());
  if (!HasExplicitTag(node)) return plain;
  std::string_view core = tag;
  if (!core.starts_with(kCoreTagPrefix)) return Scalar::Of(Scalar::kOther);
  core.remove_prefix(kCoreTagPrefix.size());
  if (core == "str") return Scalar::Of(Scalar::kStr);
  if (core == "null") return Scalar::Of(Scalar::kNull);
  if (core == "bool" && plain.kind == Scalar::kBool) return plain;
  if (core == "int" && plain.kind == Scalar::kInt) return plain;
  if (core == "float" && plain.kind == Scalar::kFloat) return plain;
  if (core == "float" && plain.kind == Scalar::kInt && plain.integer) {
    plain.kind = Scalar::kFloat;
    plain.real = static_cast<double>(*plain.integer);
    return plain;
  }
  return Scalar::Of(Scalar::kOther);
}

// "!!int" for the core tags, others as written.
std::string ShortTag(std::string_view tag) {
  if (!tag.starts_with(kCoreTagPrefix)) return std::string(tag);
  return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
}

// The tag and value as the reader wrote them, safe for one log line.
std::string Describe(const YAML::Node& node) {
  std::string tag;
  if (HasExplicitTag(node)) {
    tag = ShortTag(node.Tag());
  } else if (node.IsMap()) {
    tag = "!!map";
  } else if (node.IsSequence()) {
    tag = "!!seq";
  } else {
    static constexpr const char* kNames[] = {"!!null",  "!!bool", "!!int",
                                             "!!float", "!!str",  "!!str"};
    tag = kNames[Resolve(node).kind];
  }
  if (!node.IsScalar()) return tag;
  std::string_view value = node.Scalar();
  bool cut = value.size() > kShownValueBytes;
  if (cut) {
    size_t end = kShownValueBytes;
    // Never split a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value = value.substr(0, end);
  }
  return fmt::format("{} {}{}", tag, GoQuote(value), cut ? "..." : "");
}

// "100ms", "1h", "90m": the largest unit that divides the count, as a duration is written.
std::string ShortDuration(int64_t nanoseconds) {
  static constexpr std::pair<int64_t, std::string_view> kUnits[] = {
      {3'600'000'000'000, "h"}, {60'000'000'000, "m"}, {1'000'000'000, "s"},
      {1'000'000, "ms"},        {1'000, "us"},
  };
  for (const auto& [size, unit] : kUnits) {
    if (nanoseconds != 0 && nanoseconds % size == 0) {
      return fmt::format("{}{}", nanoseconds / size, unit);
    }
  }
  return fmt::format("{}ns", nanoseconds);
}

// The names between slashes: "/var/log//x.log" has three.
size_t PathParts(std::string_view path) {
  size_t parts = 0;
  bool in_part = false;
  for (char c : path) {
    if (c != '/' && !in_part) ++parts;
    in_part = c != '/';
  }
  return parts;
}

bool FitsInt64(double value) {
  // Both bounds are powers of two, so exact as doubles; NaN fails both.
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

class Decoder {
 public:
  void Root(const YAML::Node& root, const Fields& fields) {
    bool collection = root.IsMap() || root.IsSequence();
    if (!collection && Resolve(root).kind == Scalar::kNull) return;
    if (!root.IsMap()) return Mismatch(root, "", "is not a mapping");
    Mapping(root, fields, "");
  }

  Status Result() const {
    if (mismatches_.empty()) return {};
    std::string text = "yaml: values of the wrong kind: ";
    size_t shown = std::min(mismatches_.size(), kShownMismatches);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) text += "; ";
      text += mismatches_[i];
    }
    if (shown < mismatches_.size()) {
      text += fmt::format("; and {} more", mismatches_.size() - shown);
    }
    return Error{std::move(text)};
  }

 private:
  void Mapping(const YAML::Node& node, const Fields& fields, const std::string& prefix) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      for (const Field& field : fields) {
        if (field.key == key) Value(it->second, field, prefix + key, it->first);
      }
    }
  }

  // `key` places a value written as nothing, which yaml-cpp puts on the next line.
  void Value(const YAML::Node& node, const Field& field, const std::string& path,
             const YAML::Node& key) {
    bool collection = node.IsMap() || node.IsSequence();
    Scalar scalar = collection ? Scalar::Of(Scalar::kOther) : Resolve(node);
    if (scalar.kind == Scalar::kNull) {
      if (OutOfBound(node, field, path, 0, &key)) return;
      return Zero(field, false);
    }
    std::visit(
        [&](auto* target) {
          using Target = std::remove_cv_t<std::remove_pointer_t<decltype(target)>>;
          if constexpr (std::is_same_v<Target, std::string>) {
            if (collection) return Mismatch(node, path, "is not a text");
            if (!TooLong(node, field, path)) *target = node.Scalar();
          } else if constexpr (std::is_same_v<Target, int64_t>) {
            if (!IsNumber(scalar)) return Mismatch(node, path, "is not an integer");
            std::optional<int64_t> whole = Whole(node, scalar, path);
            if (whole && !OutOfBound(node, field, path, *whole)) *target = *whole;
          } else if constexpr (std::is_same_v<Target, std::chrono::nanoseconds>) {
            if (IsNumber(scalar)) {
              std::optional<int64_t> count = Whole(node, scalar, path);
              if (count && !OutOfBound(node, field, path, *count)) {
                *target = std::chrono::nanoseconds(*count);
              }
            } else if (scalar.kind != Scalar::kStr) {
              Mismatch(node, path, "is not a duration");
            } else if (auto parsed = ParseDuration(node.Scalar())) {
              if (!OutOfBound(node, field, path, parsed->count())) *target = *parsed;
            } else {
              Mismatch(node, path, fmt::format("is not a duration ({})", parsed.error().text));
            }
          } else if constexpr (std::is_same_v<Target, bool>) {
            if (scalar.kind != Scalar::kBool) return Mismatch(node, path, "is not a boolean");
            *target = scalar.boolean;
          } else if constexpr (std::is_same_v<Target, OnOffAuto>) {
            if (scalar.kind == Scalar::kBool) {
              *target = scalar.boolean ? OnOffAuto::kOn : OnOffAuto::kOff;
            } else if (scalar.kind == Scalar::kStr && node.Scalar() == "auto") {
              *target = OnOffAuto::kAuto;
            } else {
              // Worded as for a plain switch: a file that does not use auto logs what it did.
              return Mismatch(node, path, "is not a boolean");
            }
          } else {
            if (!node.IsMap()) return Mismatch(node, path, "is not a mapping");
            Mapping(node, *target, path + ".");
          }
        },
        field.target);
  }

  // Reports a value outside the field's bound or range; true when it was.
  bool OutOfBound(const YAML::Node& node, const Field& field, std::string_view path, int64_t value,
                  const YAML::Node* at = nullptr) {
    if (field.bound == Bound::kPositive && value <= 0) {
      Mismatch(node, path, "is not positive", at);
      return true;
    }
    if (field.bound == Bound::kNotNegative && value < 0) {
      Mismatch(node, path, "is negative", at);
      return true;
    }
    if (!field.range || (field.range->zero_too && value == 0)) return false;
    const bool duration = std::holds_alternative<std::chrono::nanoseconds*>(field.target);
    auto shown = [duration](int64_t limit) {
      return duration ? ShortDuration(limit) : std::to_string(limit);
    };
    if (value < field.range->min) {
      Mismatch(node, path, "is less than " + shown(field.range->min), at);
      return true;
    }
    if (value > field.range->max) {
      Mismatch(node, path, "is more than " + shown(field.range->max), at);
      return true;
    }
    return false;
  }

  // Reports a text longer than the field's bound; true when it was.
  bool TooLong(const YAML::Node& node, const Field& field, std::string_view path) {
    if (!field.text_bound) return false;
    std::string_view text = node.Scalar();
    if (text.size() > field.text_bound->max_bytes) {
      Mismatch(node, path, fmt::format("is longer than {} bytes", field.text_bound->max_bytes));
      return true;
    }
    if (PathParts(text) > field.text_bound->max_parts) {
      Mismatch(node, path,
               fmt::format("has more than {} path components", field.text_bound->max_parts));
      return true;
    }
    return false;
  }

  // Within a null mapping, bounded settings are left alone: no value names them.
  static void Zero(const Field& field, bool within_null_mapping) {
    if (within_null_mapping &&
        (field.bound != Bound::kAny || field.range || field.kept_by_null_mapping)) {
      return;
    }
    std::visit(
        [](auto* target) {
          using Target = std::remove_cv_t<std::remove_pointer_t<decltype(target)>>;
          if constexpr (std::is_same_v<Target, Fields>) {
            for (const Field& nested : *target) Zero(nested, true);
          } else {
            *target = Target{};
          }
        },
        field.target);
  }

  static bool IsNumber(const Scalar& scalar) {
    return scalar.kind == Scalar::kInt || scalar.kind == Scalar::kFloat;
  }

  // A number as a whole number, cut toward zero; beyond int64 it is a mismatch, never wrapped.
  std::optional<int64_t> Whole(const YAML::Node& node, const Scalar& scalar,
                               std::string_view path) {
    if (scalar.kind == Scalar::kInt && scalar.integer) return scalar.integer;
    if (scalar.kind == Scalar::kFloat && FitsInt64(scalar.real)) {
      return static_cast<int64_t>(std::trunc(scalar.real));
    }
    Mismatch(node, path, "is out of range");
    return std::nullopt;
  }

  // "line 3: port: !!str "abc" is not an integer"
  // On the line of `at` when given.
  void Mismatch(const YAML::Node& node, std::string_view path, std::string_view problem,
                const YAML::Node* at = nullptr) {
    std::string text = fmt::format("line {}: ", (at != nullptr ? *at : node).Mark().line + 1);
    if (!path.empty()) text += fmt::format("{}: ", path);
    text += fmt::format("{} {}", Describe(node), problem);
    mismatches_.push_back(std::move(text));
  }

  std::vector<std::string> mismatches_;
};

// YAML's character set: tab, line breaks and the printable characters.
bool IsYamlPrintable(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Checked before parsing because yaml-cpp quietly replaces bytes that it cannot decode, and
// takes some leading bytes for a UTF-16 or UTF-32 byte order mark.
Status CheckCharacters(std::string_view text) {
  size_t line = 1;
  for (size_t start = 0; start <= text.size(); ++line) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view content = text.substr(start, end - start);
    start = end + 1;
    if (!IsValidUtf8(content)) {
      return Error{fmt::format("yaml: line {}: invalid UTF-8", line)};
    }
    for (size_t i = 0; i < content.size();) {
      auto lead = static_cast<unsigned char>(content[i]);
      size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      char32_t rune = width == 1 ? lead : lead & (0x7F >> width);
      for (size_t k = 1; k < width; ++k) {
        rune = (rune << 6) | (static_cast<unsigned char>(content[i + k]) & 0x3F);
      }
      if (!IsYamlPrintable(rune)) {
        return Error{fmt::format("yaml: line {}: character U+{:04X} is not allowed", line,
                                 static_cast<uint32_t>(rune))};
      }
      i += width;
    }
  }
  return {};
}

// At least the number of nodes yaml-cpp would build, found without parsing: a node sits on a
// line of its own or follows a comma, an opening bracket or brace, or a block entry's "- ".
// Comment lines and comments cost nothing, so a well-commented file of any size passes; quoted
// indicators count, which only errs on the safe side. yaml-cpp scans a whole flow collection
// before its depth guard can act, so flow nesting is bounded here, at the guard's own depth.
Status CheckValueCount(std::string_view text) {
  constexpr int kMaxFlowDepth = 2000;
  size_t count = 0;
  int depth = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    ++count;
    for (size_t i = first; i < line.size(); ++i) {
      char c = line[i];
      if (c == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) break;
      bool block_entry = c == '-' && (i == first || line[i - 1] == ' ') &&
                         (i + 1 == line.size() || line[i + 1] == ' ');
      if (c == '[' || c == '{') {
        if (++depth > kMaxFlowDepth) return Error{"yaml: too deeply nested"};
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      if (c == ',' || c == '[' || c == '{' || block_entry) ++count;
    }
    if (count > kMaxValues) {
      return Error{fmt::format("yaml: too many values (more than {})", kMaxValues)};
    }
  }
  return {};
}

}  // namespace

Status DecodeYaml(std::string_view text, const Fields& fields) {
  if (Status checked = CheckCharacters(text); !checked) return checked;
  if (Status counted = CheckValueCount(text); !counted) return counted;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion&) {
    // Its position is not where the nesting is.
    return Error{"yaml: too deeply nested"};
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error{fmt::format("yaml: {}", e.msg)};
    return Error{
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)};
  } catch (const std::exception& e) {
    return Error{fmt::format("yaml: {}", e.what())};
  }
  // yaml-cpp gives a node without a position only when there was no document.
  if (root.Mark().is_null()) return Error{std::string(kEndOfInput)};

  try {
    Decoder decoder;
    decoder.Root(root, fields);
    return decoder.Result();
  } catch (const std::exception& e) {
    return Error{fmt::format("yaml: {}", e.what())};
  }
}

bool IsEndOfInput(const Error& error) {
  return error.text == kEndOfInput;
}

}  // namespace unitscope::config
