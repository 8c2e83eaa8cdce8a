#pragma once

#include <string>
#include <vector>

namespace unitscope::test {

// Captures the log lines written while it lives, then restores the default logger. A line is
// the message followed by " key=value" for each field; with `levels`, the level name and a
// blank come first ("error Config file not found: /x").
class LogCapture {
 public:
  explicit LogCapture(bool levels = false);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace unitscope::test
