#include "systemd/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace unitscope::systemd {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length, or -1 and 1 for a
// byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  int32_t rune = 0;
  int32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > text.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (byte(i + k) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, len};
}

// Go's unicode.IsPrint for the characters that matter in practice: controls, format characters,
// separators other than the ASCII space, private use and non-characters are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (r == 0xA0 || r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// fmt's %v of a float64 (strconv 'g', shortest): exponent form below 1e-4 and from 1e6 up.
std::string GoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  int exp = std::stoi(text.substr(text.find('e') + 1));
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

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
      return {GoFloat(std::get<double>(value.data)), false};
    case 'y':
      return {fmt::format("{:#x}", std::get<uint64_t>(value.data)), false};
    case 's':
      return {QuoteGo(std::get<std::string>(value.data)), true};
    case 'o':
    case 'g':
      return {QuoteGo(std::get<std::string>(value.data)), false};
    default:
      break;
  }
  const auto& members = std::get<std::vector<Value>>(value.data);
  if (kind == 'v') {
    if (members.empty()) return {"<>", true};
    Formatted inner = Format(members.front());
    if (!inner.unambiguous)
      return {"<@" + members.front().signature + " " + inner.text + ">", true};
    return {"<" + inner.text + ">", true};
  }
  const bool dict =
      value.signature.size() > 1 && value.signature[0] == 'a' && value.signature[1] == '{';
  if (members.empty()) return {dict ? "{}" : "[]", false};
  bool unambiguous = true;
  std::vector<std::string> parts;
  for (const Value& member : members) {
    if (dict) {
      const auto& pair = std::get<std::vector<Value>>(member.data);
      Formatted key = Format(pair.at(0));
      Formatted item = Format(pair.at(1));
      unambiguous = unambiguous && key.unambiguous && item.unambiguous;
      parts.push_back(key.text + ": " + item.text);
    } else {
      Formatted item = Format(member);
      unambiguous = unambiguous && item.unambiguous;
      parts.push_back(std::move(item.text));
    }
  }
  if (dict) std::sort(parts.begin(), parts.end());
  return {fmt::format("{}{}{}", dict ? "{" : "[", fmt::join(parts, ", "), dict ? "}" : "]"),
          unambiguous};
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [rune, len] = DecodeRune(text, i);
    if (rune < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrint(rune)) {
      out.append(text.substr(i, len));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < ' ' || rune == 0x7F) {
            out += fmt::format("\\x{:02x}", rune);
          } else if (rune < 0x10000) {
            out += fmt::format("\\u{:04x}", rune);
          } else {
            out += fmt::format("\\U{:08x}", rune);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string VariantText(const Value& value) {
  Formatted formatted = Format(value);
  if (!formatted.unambiguous) return "@" + value.signature + " " + formatted.text;
  return formatted.text;
}

}  // namespace unitscope::systemd
