#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"

namespace unitscope::logging {

// How many lines of one kind may be written: a burst of `burst` lines, then one more each
// `refill`. Lines that clients cause (refused logins, cut connections, refused scrapes) go
// through one, so that no client can flood the log or flush its rotation.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LineBudget(uint64_t burst, Clock::duration refill);

  // Whether a line may be written now; if so, how many were left out since the last one written.
  std::optional<uint64_t> Take(Clock::time_point now = Clock::now());

 private:
  const uint64_t burst_;
  const Clock::duration refill_;
  std::mutex mu_;
  uint64_t tokens_;
  Clock::time_point refilled_{};
  uint64_t left_out_ = 0;
};

// The budget of the lines that clients cause: 20 at once, then one a second.
LineBudget& ClientLines();

// Logs a line that a client caused, within ClientLines(); the first line written after some
// were left out is preceded by one saying how many.
template <typename... Args>
void LogfClient(LevelAt level, fmt::format_string<Args...> format, Args&&... args) {
  Logger& logger = Logger::Instance();
  if (!logger.Enabled(level.level)) return;
  std::optional<uint64_t> left_out = ClientLines().Take();
  if (!left_out) return;
  if (*left_out > 0) {
    logger.Write(level.level, fmt::format("{} more lines about clients were left out", *left_out),
                 {}, level.where);
  }
  logger.Write(level.level, fmt::format(format, std::forward<Args>(args)...), {}, level.where);
}

}  // namespace unitscope::logging
