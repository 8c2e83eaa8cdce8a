/*
 * Redirects the process-wide logger into a vector: one callback turns an entry into text, the
 * other stores it.
 */
#include "support/log_capture.h"

#include <string_view>

#include "logging/logger.h"

namespace unitscope::test {

LogCapture::LogCapture(bool levels) {
  logging::Logger::Instance().SetOutput(
      [this](std::string_view line) {
        lines_.emplace_back(line);
        return std::string();
      },
      [levels](const logging::Entry& entry) {
        std::string line;
        if (levels) line = std::string(logging::LevelName(entry.level)) + " ";
        line += entry.message;
        for (const auto& [key, value] : entry.fields) line += " " + key + "=" + value.Text();
        return line;
      });
}

LogCapture::~LogCapture() {
  // Runs before lines_ is destroyed, while the storing callback's target still exists.
  logging::Logger::Instance().InitDefault();
}

}  // namespace unitscope::test
