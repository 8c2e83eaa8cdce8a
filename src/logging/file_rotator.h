#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"
#include "logging/entry.h"
#include "logging/logger.h"

namespace unitscope::logging {

// The log file, started afresh when it has grown past a size limit or outlived an age limit,
// with the four files before it kept as path.1 (the most recent) to path.4.
//
// Not thread-safe: the logger's lock serialises every call.
//
// After a failed rotation the current file is closed. The next line opens the log path again
// (creating it when it is gone) and counts size and age from that moment, so that it is written
// rather than failing on the same rotation step; the next rotation is tried once the limits are
// crossed again.
class FileRotator {
 public:
  static constexpr int kKeepFiles = 5;  // the current file included

  // Creates the directory of `path` (mode 0755) when missing; a failure shows in later writes.
  // Opens nothing yet.
  FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age);

  // Writes one line, rotating first when the file is due.
  Status Write(std::string_view bytes);
  // Closes the current file, if one is open.
  Status Close();

  // path.n
  std::string getLogPath(int n) const;

 private:
  Status setupCurrent();
  bool shouldRotate() const;
  Status rotate();
  // Creates the log path empty (truncating a file that appeared meanwhile), mode 0666.
  Status createCurrent();

  std::string basePath;
  int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  UniqueFd current;
  int64_t size = 0;
  TimePoint startTime;
  bool rotationFailed = false;
};

// The rotator as the logger's output, which keeps it for the life of the process.
Logger::Output RotatorOutput(std::shared_ptr<FileRotator> rotator);

}  // namespace unitscope::logging
