#include "common/duration.h"

#include <cstdint>
#include <string>

namespace unitscope {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|; the positive maximum is one less

// The text between double quotes, with every byte outside printable ASCII as \xHH, so that an
// error message never carries control characters or broken UTF-8.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;  // micro and mu signs
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Error{"invalid duration " + Quote(original)}; };

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (text.front() != '.' && !IsDigit(text.front())) return invalid();

    // Whole part: any overflow makes the whole duration invalid.
    uint64_t whole = 0;
    size_t digits = 0;
    for (; digits < text.size() && IsDigit(text[digits]); ++digits) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[digits] - '0');
      if (whole > kLimit) return invalid();
    }
    bool has_whole = digits > 0;
    text.remove_prefix(digits);

    // Fraction: digits beyond what 63 bits can hold are read but no longer change the value.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      size_t n = 0;
      bool saturated = false;
      for (; n < text.size() && IsDigit(text[n]); ++n) {
        if (saturated) continue;
        if (fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(text[n] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = n > 0;
      text.remove_prefix(n);
    }
    if (!has_whole && !has_fraction) return invalid();

    size_t unit_length = 0;
    while (unit_length < text.size() && text[unit_length] != '.' && !IsDigit(text[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) return Error{"missing unit in duration " + Quote(original)};
    std::string_view unit = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    uint64_t unit_ns = UnitNanoseconds(unit);
    if (unit_ns == 0) {
      return Error{"unknown unit " + Quote(unit) + " in duration " + Quote(original)};
    }

    if (whole > kLimit / unit_ns) return invalid();
    uint64_t value = whole * unit_ns;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit_ns) / scale));
      if (value > kLimit) return invalid();
    }
    if (value > kLimit - total) return invalid();
    total += value;
  }

  if (negative) {
    // -2^63 is representable; go through unsigned arithmetic so that it does not overflow.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace unitscope
