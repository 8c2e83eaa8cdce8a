/*
 * Turns the text form of manager properties into bare strings and seconds.
 */
#include "systemd/property_text.h"

#include "common/go_text.h"

namespace unitscope::systemd {

std::string StripQuotes(std::string_view text) {
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Emptiness is tested again because a lone quote is already gone by now.
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  return std::string(text);
}

std::optional<double> ParseMicroseconds(std::string_view text) {
  // "@t 1500000" is parsed from the "1" on and gives 1.5; a bare "@t " gives nullopt.
  const size_t start = text.find_first_not_of("@t ");
  if (start == std::string_view::npos) return std::nullopt;
  auto value = ParseFloat(text.substr(start));
  if (!value) return std::nullopt;
  return *value / 1000000.0;
}

}  // namespace unitscope::systemd
