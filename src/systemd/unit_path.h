#pragma once

#include <string>
#include <string_view>

namespace unitscope::systemd {

inline constexpr std::string_view kSystemdBusName = "org.freedesktop.systemd1";
inline constexpr std::string_view kManagerPath = "/org/freedesktop/systemd1";
inline constexpr std::string_view kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr std::string_view kUnitPathPrefix = "/org/freedesktop/systemd1/unit/";

// Escapes a unit name into one object path element: every byte but an ASCII letter or digit, and
// a digit in first place, becomes "_" and its lowercase hex digits without leading zeros.
// Header-only so that the fake manager in tests/support publishes units under the same paths.
inline void AppendEscapedUnitName(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += '_';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto kept = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  size_t i = 0;
  while (i < name.size()) {
    // A run of bytes kept as they are goes in whole; a digit in first place does not count.
    size_t end = i;
    while (end < name.size() && kept(static_cast<unsigned char>(name[end])) &&
           !(end == 0 && name[0] >= '0' && name[0] <= '9')) {
      ++end;
    }
    out.append(name.data() + i, end - i);
    if (end == name.size()) break;
    const unsigned char c = static_cast<unsigned char>(name[end]);
    out += '_';
    if (c >= 0x10) out += kHex[c >> 4];
    out += kHex[c & 0xF];
    i = end + 1;
  }
}

inline std::string EscapeUnitName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendEscapedUnitName(out, name);
  return out;
}

inline std::string UnitObjectPath(std::string_view unit_name) {
  std::string path(kUnitPathPrefix);
  AppendEscapedUnitName(path, unit_name);
  return path;
}

}  // namespace unitscope::systemd
