#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/plain_formatter.h"

namespace unitscope::logging {
namespace {

std::string WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Logger& Logger::Instance() {
  // Never destroyed: threads that outlive main may still log.
  static Logger* logger = new Logger();
  return *logger;
}

Logger::Logger() { InitDefault(); }

void Logger::InitDefault() {
  // Whether standard error is a terminal is decided once, on the first entry.
  auto terminal = std::make_shared<std::once_flag>();
  auto is_tty = std::make_shared<bool>(false);
  std::lock_guard lock(mu_);
  output_ = WriteStderr;
  formatter_ = [terminal, is_tty](const Entry& entry) {
    std::call_once(*terminal, [&] { *is_tty = ::isatty(STDERR_FILENO) == 1; });
    return PlainFormatter(*is_tty).Format(entry);
  };
  level_.store(Level::kInfo, std::memory_order_relaxed);
}

void Logger::SetOutput(Output output, Formatter formatter) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
  formatter_ = std::move(formatter);
}

void Logger::Write(Level level, std::string message, Fields fields) {
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  std::lock_guard lock(mu_);
  std::string line = formatter_(entry);
  std::string failure = output_(line);
  if (!failure.empty()) {
    WriteStderr(fmt::format("Failed to write to log, {}\n", failure));
  }
}

void LogOutput(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Log(Level::kInfo, text);
}

}  // namespace unitscope::logging
