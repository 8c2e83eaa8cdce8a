/*
 * Reads a size by splitting the text into a leading number and a unit name, then multiplying the
 * number by the factor that a fixed table gives for that name. The arithmetic is done in double,
 * so counts above 2^53 may be rounded. Failures come back as errors that carry the offending text.
 */
#include "logging/byte_size.h"

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace unitscope::logging {
namespace {

struct Unit {
  std::string_view name;
  double bytes;
};

constexpr double kKilo = 1000.0;
constexpr double kKibi = 1024.0;

// Names are in lower case because the parser lowers the unit before comparing. The empty name lets
// a bare number count as bytes.
constexpr std::array<Unit, 26> kUnits = {{
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo* kKilo},
    {"mb", kKilo* kKilo},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", kKilo* kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
}};

// 2^63: the first count a signed 64-bit size cannot hold.
constexpr double kLimit = 9223372036854775808.0;

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

Result<int64_t> ParseByteSize(std::string_view text) {
  size_t end = 0;
  // No sign is accepted: "-5" leaves the number empty and is refused.
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                               text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  // Commas are dropped wherever they stand, without checking groups of three: "1,0" reads as 10.
  for (char c : text.substr(0, end)) {
    if (c != ',') number += c;
  }
  double value = 0;
  auto [stop, failure] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (failure == std::errc::result_out_of_range) return Error{fmt::format("too large: {}", text)};
  // The whole number must be consumed: "1.2.3" stops at the second dot and is refused.
  if (number.empty() || failure != std::errc() || stop != number.data() + number.size()) {
    return Error{fmt::format("invalid size number \"{}\" in \"{}\"", number, text)};
  }

  std::string_view rest = text.substr(end);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  std::string unit;
  for (char c : rest) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  for (const Unit& known : kUnits) {
    if (known.name != unit) continue;
    double bytes = value * known.bytes;
    // Tested before the cast, since converting a double beyond the integer's range is undefined.
    // "8EiB" is 8 * 2^60 = 2^63 and is refused.
    if (bytes >= kLimit) return Error{fmt::format("too large: {}", text)};
    // The cast cuts off fractions of a byte: "1.5" gives 1, "1.5kb" gives 1500.
    return static_cast<int64_t>(bytes);
  }
  return Error{fmt::format("unhandled size name: {}", unit)};
}

}  // namespace unitscope::logging
