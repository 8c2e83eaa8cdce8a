#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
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
  // An open descriptor, closed when the object goes or by Close, which reports the outcome.
  class File {
   public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Whatever close says, the descriptor is gone afterwards.
    int Close();

   private:
    int fd_ = -1;
  };

  Status setupCurrent();
  bool shouldRotate() const;
  Status rotate();
  // Creates the log path empty (truncating a file that appeared meanwhile), mode 0666.
  Status createCurrent();

  std::string basePath;
  int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  File current;
  int64_t size = 0;
  TimePoint startTime;
  bool rotationFailed = false;
};

// The rotator as the logger's output, which keeps it for the life of the process.
Logger::Output RotatorOutput(std::shared_ptr<FileRotator> rotator);

}  // namespace unitscope::logging
