/*
 * Turns a severity into fixed lower-case or upper-case text; both functions return views of string
 * literals, which stay valid for the whole run.
 */
#include "logging/level.h"

namespace unitscope::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; every named
  // level returns inside the switch.
  return "unknown";
}

std::string_view UpperLevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "UNKNOWN";
}

}  // namespace unitscope::logging
