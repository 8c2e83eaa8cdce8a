#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/entry.h"

namespace unitscope::logging {

// The process-wide logger. One lock serialises formatting and writing, so an output sees exactly
// one write per entry and never needs a lock of its own.
class Logger {
 public:
  using Formatter = std::function<std::string(const Entry&)>;
  // Writes one whole line; returns an error text on failure, empty on success.
  using Output = std::function<std::string(std::string_view)>;

  static Logger& Instance();

  // Pre-configuration state: standard error, plain lines, level info.
  void InitDefault();
  void SetOutput(Output output, Formatter formatter);

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= this->level(); }

  void Write(Level level, std::string message, Fields fields = {});

 private:
  Logger();

  std::atomic<Level> level_{Level::kInfo};
  std::mutex mu_;
  Output output_;
  Formatter formatter_;
};

inline void Log(Level level, std::string message) {
  Logger& logger = Logger::Instance();
  if (logger.Enabled(level)) logger.Write(level, std::move(message));
}

inline void LogWithFields(Fields fields, Level level, std::string message) {
  Logger& logger = Logger::Instance();
  if (logger.Enabled(level)) logger.Write(level, std::move(message), std::move(fields));
}

// Formats only when the level passes.
template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  Logger& logger = Logger::Instance();
  if (logger.Enabled(level)) logger.Write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kInfo, format, std::forward<Args>(args)...);
}

// Prints the text on standard output as it stands (no line break added) and logs it at info.
void LogOutput(const std::string& text);

}  // namespace unitscope::logging
