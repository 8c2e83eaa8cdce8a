/*
 * Renders an entry as text ending in a line break, in one of two shapes picked by terminal_:
 * level= and msg= pairs, or a coloured level tag and a padded message. In both, the fields follow
 * as key=value, their values passed through QuotePlainValue, which adds quotes only when
 * NeedsQuoting finds a byte outside its plain set.
 */
#include "logging/plain_formatter.h"

#include <fmt/format.h>

namespace unitscope::logging {
namespace {

bool NeedsQuoting(const std::string& value) {
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

int Colour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

}  // namespace

std::string QuotePlainValue(const std::string& value) {
  // An empty value stays empty, so a field without text reads key= with no quotes.
  if (value.empty() || !NeedsQuoting(value)) return value;
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not taken for control characters and UTF-8 text is
  // copied unchanged; a 0x07 byte becomes \x07.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string PlainFormatter::Format(const Entry& entry) const {
  std::string line;
  if (!terminal_) {
    line = "level=";
    line += LevelName(entry.level);
    if (!entry.message.empty()) {
      line += " msg=";
      line += QuotePlainValue(entry.message);
    }
    for (const auto& [key, value] : entry.fields) {
      line += fmt::format(" {}={}", key, QuotePlainValue(value.Text()));
    }
  } else {
    int colour = Colour(entry.level);
    std::string message = entry.message;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    // The tag is the level's first four letters, so WARNING gives WARN. Messages shorter than 44
    // are padded so that the fields line up; longer ones are kept whole.
    line = fmt::format("\x1b[{}m{}\x1b[0m {:<44} ", colour,
                       UpperLevelName(entry.level).substr(0, 4), message);
    for (const auto& [key, value] : entry.fields) {
      line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, key, QuotePlainValue(value.Text()));
    }
  }
  line += '\n';
  return line;
}

}  // namespace unitscope::logging
