#include "common/duration.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace unitscope {
namespace {

constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU, which looks the same
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Double-quoted, with control characters and bytes outside ASCII as \xHH, so that whatever was
// typed shows up readably in an error.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Error Invalid(std::string_view text) {
  return Error{"invalid duration " + Quote(text)};
}

Error OutOfRange(std::string_view text) {
  return Error{"duration " + Quote(text) +
               " is out of range: it must lie between -2562047h47m16.854775808s and "
               "2562047h47m16.854775807s"};
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!rest.empty()) {
    if (rest.front() != '.' && !IsDigit(rest.front())) return Invalid(text);

    // The whole part: anything beyond 2^63 can only be out of range.
    size_t whole_digits = 0;
    while (whole_digits < rest.size() && IsDigit(rest[whole_digits])) ++whole_digits;
    uint64_t whole = 0;
    if (whole_digits > 0) {
      auto [end, error] = std::from_chars(rest.data(), rest.data() + whole_digits, whole);
      if (error != std::errc() || whole > kMagnitudeLimit) return OutOfRange(text);
      (void)end;
    }
    rest.remove_prefix(whole_digits);

    // The fraction keeps as many digits as 63 bits hold; later ones cannot change a count of
    // nanoseconds and are skipped.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction_digits = false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      bool saturated = false;
      while (!rest.empty() && IsDigit(rest.front())) {
        has_fraction_digits = true;
        uint64_t digit = static_cast<uint64_t>(rest.front() - '0');
        rest.remove_prefix(1);
        if (saturated) continue;
        if (fraction > (kMagnitudeLimit - 1) / 10 || fraction * 10 + digit > kMagnitudeLimit) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + digit;
        scale *= 10;
      }
    }
    if (whole_digits == 0 && !has_fraction_digits) return Invalid(text);  // ".s", "-.5."

    size_t unit_length = 0;
    while (unit_length < rest.size() && rest[unit_length] != '.' && !IsDigit(rest[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) return Error{"missing unit in duration " + Quote(text)};
    std::string_view unit_name = rest.substr(0, unit_length);
    rest.remove_prefix(unit_length);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Error{"unknown unit " + Quote(unit_name) + " in duration " + Quote(text)};
    }

    if (whole > kMagnitudeLimit / unit->nanoseconds) return OutOfRange(text);
    uint64_t part = whole * unit->nanoseconds;
    if (fraction > 0) {
      // A double holds fraction * unit / scale exactly enough: at most 3.6e12 for hours.
      part += static_cast<uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(unit->nanoseconds) / scale));
      if (part > kMagnitudeLimit) return OutOfRange(text);
    }
    // Both are at most 2^63: compare before adding, the sum could wrap.
    if (part > kMagnitudeLimit - total) return OutOfRange(text);
    total += part;
  }

  if (negative) {
    if (total == kMagnitudeLimit) {
      return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    }
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return OutOfRange(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace unitscope
