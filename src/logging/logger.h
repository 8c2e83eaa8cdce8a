#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/result.h"
#include "common/source_location.h"
#include "logging/entry.h"

namespace unitscope::logging {

// A level and the place of the logging call. Call sites pass a plain Level; the conversion
// happens there, so the place is theirs and not the logger's.
struct LevelAt {
  LevelAt(Level level, SourceLocation where = SourceLocation::current())
      : level(level), where(where) {}
  Level level;
  SourceLocation where;
};

// The process-wide logger. One lock serialises formatting and writing, so an output sees exactly
// one write per entry, one at a time, and needs no lock of its own.
class Logger {
 public:
  using LineFormat = std::function<std::string(const Entry&)>;
  // Writes one whole line; returns an error text on failure, empty on success.
  using Output = std::function<std::string(std::string_view)>;

  static Logger& Instance();

  // Pre-configuration state: standard error, plain lines without time, level info, no caller.
  void InitDefault();
  // With an output: the file line format with callers, into that output. Without (an empty
  // function): output and format stay. Then the level from its text; an unknown text gives
  // warning and two warnings, whose caller is Init itself, as LogOutput's lines are its own.
  void Init(Output output, std::string_view level_text);

  void SetOutput(Output output, LineFormat format);
  void SetReportCaller(bool on);
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= this->level(); }

  // Writes without testing the level; callers test Enabled first so that dropped messages cost
  // no formatting.
  void Write(Level level, std::string message, Fields fields, SourceLocation where);

 private:
  Logger();

  std::atomic<Level> level_{Level::kInfo};
  std::mutex mu_;
  Output output_;
  LineFormat format_;
  bool report_caller_ = false;
};

// Logger::Instance().InitDefault().
void InitDefaultLog();
// Logger::Instance().Init(...).
void Init(Logger::Output output, std::string_view level_text);

namespace detail {

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendPart(std::string& out, const T& part) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(part));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += part.text;
  } else {
    fmt::format_to(std::back_inserter(out), "{}", part);
  }
}

// The parts' texts run together; only two neighbours that are both not texts get a blank
// between them.
template <typename... Parts>
std::string JoinParts(const Parts&... parts) {
  std::string out;
  bool first = true;
  bool previous_text = false;
  [[maybe_unused]] auto add = [&]<typename T>(const T& part) {
    if (!first && !previous_text && !kIsText<T>) out += ' ';
    AppendPart(out, part);
    first = false;
    previous_text = kIsText<T>;
  };
  (add(parts), ...);
  return out;
}

}  // namespace detail

template <typename... Parts>
void Log(LevelAt level, const Parts&... parts) {
  Logger& logger = Logger::Instance();
  if (logger.Enabled(level.level)) {
    logger.Write(level.level, detail::JoinParts(parts...), {}, level.where);
  }
}

template <typename... Parts>
void LogWithFields(Fields fields, LevelAt level, const Parts&... parts) {
  Logger& logger = Logger::Instance();
  if (logger.Enabled(level.level)) {
    logger.Write(level.level, detail::JoinParts(parts...), std::move(fields), level.where);
  }
}

// Formats only when the level passes.
template <typename... Args>
void Logf(LevelAt level, fmt::format_string<Args...> format, Args&&... args) {
  Logger& logger = Logger::Instance();
  if (logger.Enabled(level.level)) {
    logger.Write(level.level, fmt::format(format, std::forward<Args>(args)...), {}, level.where);
  }
}

// Prints the text on standard output as it stands (no line break added) and logs it at info.
void LogOutputText(const std::string& text);

template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  LogOutputText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace unitscope::logging
