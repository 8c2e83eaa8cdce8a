/*
 * Reads files into memory with a hard size limit and uniform error texts. ReadBoundedFile opens
 * the path, checks the type on the open descriptor, then hands it to ReadAtMost; UniqueFd carries
 * the descriptor between the steps.
 */
#include "common/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace unitscope {

Error FileError(std::string_view operation, const std::string& path, std::string reason) {
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Error{fmt::format("{} {}: {}", operation, path, reason)};
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_open()) return FileError("open", path, std::strerror(errno));
  return fd;
}

Result<std::string> ReadAtMost(const UniqueFd& fd, const std::string& path, size_t limit) {
  // One byte over the limit tells "too large" from "exactly the limit".
  std::string content(limit + 1, '\0');
  size_t size = 0;
  while (size < content.size()) {
    // A read may return fewer bytes than asked, so the loop runs until end of file or a full
    // buffer.
    ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, std::strerror(errno));
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  // With a limit of 4 the buffer holds 5 bytes; filling it proves the file too large.
  if (size > limit) {
    return FileError("read", path, fmt::format("larger than the limit of {} bytes", limit));
  }
  content.resize(size);
  return content;
}

Result<std::string> ReadBoundedFile(const std::string& path, size_t limit) {
  auto fd = OpenForReading(path);
  if (!fd) return fd.error();
  struct stat info {};
  // Asking the descriptor, not the path, ensures the file checked is the file read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd->get(), &info) != 0) return FileError("read", path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return FileError("read", path, "not a regular file");
  return ReadAtMost(*fd, path, limit);
}

}  // namespace unitscope
