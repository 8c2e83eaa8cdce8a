#include "systemd/property_text.h"

#include <cctype>
#include <cstdlib>

namespace unitscope::systemd {

std::string StripQuotes(std::string_view text) {
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  return std::string(text);
}

std::optional<double> ParseMicroseconds(std::string_view text) {
  size_t start = text.find_first_not_of("@t ");
  if (start == std::string_view::npos) return std::nullopt;
  std::string number(text.substr(start));
  // strtod would skip other white space first; a float parser of the manager's texts must not.
  if (std::isspace(static_cast<unsigned char>(number.front()))) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  return value / 1000000.0;
}

}  // namespace unitscope::systemd
