/*
 * Renders D-Bus values as text and reads such text back. Format walks a value recursively and
 * returns, beside the text, whether the text alone reveals the type; VariantText uses that flag to
 * put one signature in front of the whole. StripQuotes and ParseMicroseconds undo parts of that
 * notation for callers that hold only the text.
 */
#include "systemd/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/go_text.h"

namespace unitscope::systemd {
namespace {

struct Formatted {
  std::string text;
  bool unambiguous;
};

Formatted Format(const Value& value) {
  const char kind = value.signature.empty() ? '\0' : value.signature[0];
  switch (kind) {
    case 'b':
      return {std::get<bool>(value.data) ? "true" : "false", true};
    case 'i':
      return {std::to_string(std::get<int64_t>(value.data)), true};
    case 'n':
    case 'x':
    case 'h':
      return {std::to_string(std::get<int64_t>(value.data)), false};
    case 'q':
    case 'u':
    case 't':
      return {std::to_string(std::get<uint64_t>(value.data)), false};
    case 'd':
      return {FormatFloat(std::get<double>(value.data)), false};
    case 'y':
      return {fmt::format("{:#x}", std::get<uint64_t>(value.data)), false};
    case 's':
      return {GoQuote(std::get<std::string>(value.data)), true};
    case 'o':
    case 'g':
      return {GoQuote(std::get<std::string>(value.data)), false};
    default:
      break;
  }
  // Only container kinds get here; std::get throws if the data holds no member list, as with an
  // empty signature over a scalar.
  const auto& members = std::get<std::vector<Value>>(value.data);
  if (kind == 'v') {
    if (members.empty()) return {"<>", true};
    Formatted inner = Format(members.front());
    // A variant hides its content's type from the outer signature, so the prefix goes inside: a
    // "t" of 5 gives "<@t 5>", an "i" of 5 gives "<5>".
    if (!inner.unambiguous)
      return {"<@" + members.front().signature + " " + inner.text + ">", true};
    return {"<" + inner.text + ">", true};
  }
  const bool dict =
      value.signature.size() > 1 && value.signature[0] == 'a' && value.signature[1] == '{';
  // With no member to show the element type, an empty container needs its signature.
  if (members.empty()) return {dict ? "{}" : "[]", false};
  bool unambiguous = true;
  std::vector<std::string> parts;
  for (const Value& member : members) {
    if (dict) {
      const auto& pair = std::get<std::vector<Value>>(member.data);
      Formatted key = Format(pair.at(0));
      Formatted item = Format(pair.at(1));
      // One ambiguous key or item makes the whole dictionary ambiguous.
      unambiguous = unambiguous && key.unambiguous && item.unambiguous;
      parts.push_back(key.text + ": " + item.text);
    } else {
      Formatted item = Format(member);
      unambiguous = unambiguous && item.unambiguous;
      parts.push_back(std::move(item.text));
    }
  }
  // Sorting makes the output independent of arrival order, but compares rendered text: "10: 1"
  // comes before "9: 1".
  if (dict) std::sort(parts.begin(), parts.end());
  return {fmt::format("{}{}{}", dict ? "{" : "[", fmt::join(parts, ", "), dict ? "}" : "]"),
          unambiguous};
}

}  // namespace

std::string VariantText(const Value& value) {
  Formatted formatted = Format(value);
  if (!formatted.unambiguous) return "@" + value.signature + " " + formatted.text;
  return formatted.text;
}

std::string StripQuotes(std::string_view text) {
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Checked again because a lone quote is already gone by now.
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  return std::string(text);
}

std::optional<double> ParseMicroseconds(std::string_view text) {
  // For "@t 1500000" start is 3, and the result is 1.5.
  const size_t start = text.find_first_not_of("@t ");
  if (start == std::string_view::npos) return std::nullopt;
  auto value = ParseFloat(text.substr(start));
  if (!value) return std::nullopt;
  return *value / 1000000.0;
}

}  // namespace unitscope::systemd
