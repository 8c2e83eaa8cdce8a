/*
 * Renders a log entry as text in two ways: one formatter fills the placeholders of a template, the
 * other writes key=value pairs, or a coloured layout for a terminal. Both leave the entry
 * unchanged and take its fields in key order. They share the conversion of field values to text,
 * but the template form first leaves out doubles and errors. Only the plain formatter quotes
 * values and adds the final line break itself.
 */
#include "logging/formatter.h"

#include <ctime>
#include <iterator>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace unitscope::logging {
namespace {

// Replaces one occurrence at most; a placeholder that is absent changes nothing, so a template may
// omit it.
void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// The value as the file line writes it; nothing for the kinds it leaves out.
std::optional<std::string> FileFieldText(const FieldValue& field) {
  const FieldValue::Value& value = field.value();
  if (std::holds_alternative<double>(value) || std::holds_alternative<Error>(value)) {
    return std::nullopt;
  }
  return field.Text();
}

}  // namespace

std::string FormatTime(TimePoint time) {
  auto since_epoch = time.time_since_epoch();
  // Floor rounds down before 1970 too, which keeps the fraction from going negative: -0.25 s
  // becomes -1 s plus 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  if (::localtime_r(&whole, &local) == nullptr) ::gmtime_r(&whole, &local);

  std::string out;
  out.reserve(40);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec);
  if (int64_t fraction = nanoseconds.count(); fraction != 0) {
    // Padding to nine digits keeps the place value: 50000000 ns is "050000000", trimmed to "05".
    // The fraction is not zero here, so a digit always remains.
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that the remainder is not negative: -12600 s is 210 minutes,
    // written "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

std::string FieldValue::Text() const {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, Error>) {
          return value.text;
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          return FormatTime(value);
        } else {
          return fmt::format("{}", value);
        }
      },
      value_);
}

std::string Formatter::Format(const Entry& entry) const {
  std::string line(LogFormat.empty() ? kDefaultLogFormat : std::string_view(LogFormat));
  ReplaceFirst(line, "%time%", FormatTime(entry.time));
  ReplaceFirst(line, "%message%", entry.message);
  ReplaceFirst(line, "%levelname%", UpperLevelName(entry.level));
  if (entry.caller) {
    ReplaceFirst(line, "%lineno%", fmt::format("{}", entry.caller->line));
    ReplaceFirst(line, "%filename%", entry.caller->file);
  } else {
    // Without a caller the whole group goes, brackets and colon included. It is matched only in
    // this exact spelling.
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const auto& [key, value] : entry.fields) {
    if (auto text = FileFieldText(value)) {
      // Each field puts the placeholder back behind itself for the next one: "a=1 %extends%", then
      // "a=1 b=2 %extends%". The last replacement below removes it and leaves the space before it.
      ReplaceFirst(line, "%extends%", fmt::format("{}={} %extends%", key, *text));
    }
  }
  ReplaceFirst(line, "%extends%", "");
  return line;
}

namespace {

// Spaces, '=', quotes, control characters and non-ASCII bytes are among those that call for
// quotes.
bool NeedsQuoting(const std::string& value) {
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// ANSI foreground codes for the terminal form: red, yellow, cyan, and white for the remaining
// levels.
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
  // An empty value stays unquoted, so its field ends at the "=".
  if (value.empty() || !NeedsQuoting(value)) return value;
  std::string out = "\"";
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
        // Other control bytes become visible text, so an escape byte in a value reaches the
        // terminal as the four characters \x1b. Bytes from 0x80 up pass unchanged.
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
    // One trailing line break is dropped so that the fields stay on the message's line.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    // The level name is cut to four characters and the message padded to 44, which lines up the
    // fields; a longer message is not cut.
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
