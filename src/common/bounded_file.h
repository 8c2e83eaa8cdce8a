#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace unitscope {

// "open /etc/x.yaml: permission denied": the system's reason, as operators know it from Go tools.
Error FileError(std::string_view operation, const std::string& path, std::string reason);

// Opens for reading without ever waiting: a FIFO without a writer would block a plain open.
Result<UniqueFd> OpenForReading(const std::string& path);

// Everything left to read from `fd`, refused when it is more than `limit` bytes.
Result<std::string> ReadAtMost(const UniqueFd& fd, const std::string& path, size_t limit);

// The content of a regular file of at most `limit` bytes; never blocks on a pipe or device.
// The error reads as "open /path: no such file or directory".
Result<std::string> ReadBoundedFile(const std::string& path, size_t limit);

}  // namespace unitscope
