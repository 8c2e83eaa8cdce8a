#include "logging/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "logging/byte_size.h"

namespace unitscope::logging {
namespace {

// "open /var/log/x.log: permission denied": the operation, the file, the system's reason.
Error PathError(std::string_view operation, std::string_view path, int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error{fmt::format("{} {}: {}", operation, path, reason)};
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Every missing directory down to `directory`; failures surface when the file is opened.
void MakeDirectories(const std::string& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) return;
  for (size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    ::mkdir(directory.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(directory.c_str(), 0755);
}

TimePoint ModificationTime(const struct stat& info) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// A link count is read at most this often: lines between go to a removed file.
constexpr std::chrono::seconds kLinkCheckInterval{1};

void WriteStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age,
                         Notice notice)
    : basePath(std::move(path)),
      maxSize(max_size),
      maxAge(max_age),
      notice(notice ? std::move(notice) : Notice(WriteStandardError)) {
  MakeDirectories(DirectoryOf(basePath));
}

std::string FileRotator::getLogPath(int n) const {
  return fmt::format("{}.{}", basePath, n);
}

Status FileRotator::Write(std::string_view bytes) {
  // The first line after a failed rotation is written, not rotated again: a step that fails
  // every time would otherwise cost every line.
  bool recovering = rotationFailed;
  // A removed file would fail the rotation's rename and lose the line.
  if (current.is_open() && removedSinceCheck(!recovering && shouldRotate())) {
    if (Status made = recreate(); !made) return made;
  }
  if (Status opened = setupCurrent(); !opened) return opened;
  if (!recovering && shouldRotate()) {
    if (Status rotated = rotate(); !rotated) return rotated;
  }
  Status written = writeAll(bytes);
  if (!written && removedSinceCheck(true)) {
    if (Status made = recreate(); !made) return made;
    written = writeAll(bytes);
  }
  return written;
}

Status FileRotator::writeAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(current.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error_number = errno;
      size += static_cast<int64_t>(done);
      return PathError("write", basePath, error_number);
    }
    done += static_cast<size_t>(n);
  }
  size += static_cast<int64_t>(done);
  return {};
}

bool FileRotator::removedSinceCheck(bool always) {
  const auto now = std::chrono::steady_clock::now();
  if (!always && now - lastLinkCheck < kLinkCheckInterval) return false;
  lastLinkCheck = now;
  struct stat info {};
  return ::fstat(current.get(), &info) == 0 && info.st_nlink == 0;
}

Status FileRotator::recreate() {
  (void)current.Close();  // the file is gone: what it held is lost with it
  removed = true;
  return setupCurrent();
}

Status FileRotator::Close() {
  if (int error_number = current.Close(); error_number != 0) {
    return PathError("close", basePath, error_number);
  }
  return {};
}

Status FileRotator::setupCurrent() {
  if (current.is_open()) return {};
  if (removed) {
    MakeDirectories(DirectoryOf(basePath));
    if (Status opened = openCurrent(); !opened) return opened;
    removed = false;
    notice(fmt::format("Log file {} was removed; made it again\n", basePath));
    return {};
  }
  return openCurrent();
}

Status FileRotator::openCurrent() {
  struct stat info {};
  if (::stat(basePath.c_str(), &info) != 0) {
    if (errno != ENOENT) return PathError("stat", basePath, errno);
    return createCurrent();
  }
  // Never waits: a FIFO without a reader would block the open, and one that stops reading would
  // block every later line under the logger's lock. Regular files ignore the flag.
  int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", basePath, errno);
  current = UniqueFd(fd);
  lastLinkCheck = std::chrono::steady_clock::now();
  if (rotationFailed) {
    // The limits count anew from here; the next rotation is tried when they are crossed again.
    size = 0;
    startTime = std::chrono::system_clock::now();
    rotationFailed = false;
  } else {
    size = info.st_size;
    startTime = ModificationTime(info);
  }
  return {};
}

bool FileRotator::shouldRotate() const {
  return size > maxSize || std::chrono::system_clock::now() - startTime > maxAge;
}

Status FileRotator::rotate() {
  // Set until the fresh file is open; cleared by the first successful open after a failure.
  rotationFailed = true;
  if (int error_number = current.Close(); error_number != 0) {
    return PathError("close", basePath, error_number);
  }
  for (int n = kKeepFiles - 1; n >= 1; --n) {
    std::string older = getLogPath(n);
    struct stat info {};
    if (::stat(older.c_str(), &info) != 0) continue;  // a gap stays a gap
    if (n == kKeepFiles - 1) {
      if (::remove(older.c_str()) != 0) return PathError("remove", older, errno);
    } else {
      std::string next = getLogPath(n + 1);
      if (::rename(older.c_str(), next.c_str()) != 0) {
        return PathError("rename", fmt::format("{} {}", older, next), errno);
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return PathError("rename", fmt::format("{} {}", basePath, first), errno);
  }
  return createCurrent();
}

Status FileRotator::createCurrent() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return PathError("open", basePath, errno);
  current = UniqueFd(fd);
  size = 0;
  startTime = std::chrono::system_clock::now();
  rotationFailed = false;
  lastLinkCheck = std::chrono::steady_clock::now();
  return {};
}

Result<int64_t> ParseMaxSize(std::string_view text) {
  Result<int64_t> bytes = ParseByteSize(text);
  if (bytes && *bytes > FileRotator::kMaxSizeLimit) {
    return Error{fmt::format("too large: {} (more than 1TiB)", text)};
  }
  return bytes;
}

Logger::Output RotatorOutput(std::shared_ptr<FileRotator> rotator) {
  return [rotator = std::move(rotator)](std::string_view line) {
    Status written = rotator->Write(line);
    return written.ok() ? std::string() : written.error().text;
  };
}

}  // namespace unitscope::logging
