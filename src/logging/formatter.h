#pragma once

#include <string>
#include <string_view>

#include "logging/entry.h"

namespace unitscope::logging {

// The log file's line format: a template whose placeholders are replaced, each at its first
// occurrence only, with the message put in before the level, the caller and the fields, so that
// placeholder words inside a message stay as they are.
class Formatter {
 public:
  static constexpr std::string_view kDefaultLogFormat =
      "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

  // Empty selects kDefaultLogFormat.
  std::string LogFormat;

  std::string Format(const Entry& entry) const;
};

// RFC 3339 in local time with nanoseconds, trailing zeros of the fraction dropped (the point too
// when nothing is left), "Z" for a zero offset: 2024-05-01T10:20:30.5+08:00.
std::string FormatTime(TimePoint time);

// The pre-configuration line form: key=value pairs, or coloured on a terminal. No time.
class PlainFormatter {
 public:
  explicit PlainFormatter(bool terminal) : terminal_(terminal) {}
  std::string Format(const Entry& entry) const;

 private:
  bool terminal_;
};

// A value as it stands when it needs no quotes, else quoted with escapes.
std::string QuotePlainValue(const std::string& value);

}  // namespace unitscope::logging
