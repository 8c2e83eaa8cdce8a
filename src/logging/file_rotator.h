#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
//
// A file removed while open (its directory too) is noticed by its link count: at most once a
// second, before a rotation, and after a failed write. The directory and file are then made
// again, the line goes there, and `notice` is told once, in one line naming the path.
class FileRotator {
 public:
  static constexpr int kKeepFiles = 5;  // the current file included
  // Larger sizes are slips of the unit: five files of that would fill any disk a log is on.
  static constexpr int64_t kMaxSizeLimit = int64_t{1} << 40;
  // Receives one line with its line break; empty: standard error.
  using Notice = std::function<void(std::string_view)>;

  // Creates the directory of `path` (mode 0755) when missing; a failure shows in later writes.
  // Opens nothing yet.
  FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age,
              Notice notice = {});

  // Writes one line, rotating first when the file is due.
  Status Write(std::string_view bytes);
  // Closes the current file, if one is open.
  Status Close();

  // path.n
  std::string getLogPath(int n) const;

 private:
  // Opens the log path; after a removal makes its directory first and says so once opened.
  Status setupCurrent();
  Status openCurrent();
  // Whether the open file was removed; asks the system once a second, or now with `always`.
  bool removedSinceCheck(bool always);
  // Closes the removed file and makes its directory and the file again, saying so.
  Status recreate();
  Status writeAll(std::string_view bytes);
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
  Notice notice;
  std::chrono::steady_clock::time_point lastLinkCheck;
  // Noticed removed and not made again yet: the directory is made before each try.
  bool removed = false;
};

// The byte size of "max_size" (see ParseByteSize), at most FileRotator::kMaxSizeLimit.
Result<int64_t> ParseMaxSize(std::string_view text);

// The rotator as the logger's output, which keeps it for the life of the process.
Logger::Output RotatorOutput(std::shared_ptr<FileRotator> rotator);

}  // namespace unitscope::logging
