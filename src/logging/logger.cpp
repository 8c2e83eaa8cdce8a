/*
 * Carries each log entry from the call to its output: Write stamps it, then formats and outputs it
 * under one mutex with the functions SetOutput installed last. The constructor starts with plain
 * lines on standard error; a later Init with an output switches to the file format and turns
 * caller reporting on. The level lives outside the mutex, and Write does not test it.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logging/formatter.h"

namespace unitscope::logging {
namespace {

// Repeats until every byte is out, since write may accept only part; an interrupted call is
// retried, any other error ends the loop with its text.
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

std::string Lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

Logger& Logger::Instance() {
  // Never destroyed: threads that outlive main may still log.
  static Logger* logger = new Logger();
  return *logger;
}

Logger::Logger() {
  InitDefault();
}

void Logger::InitDefault() {
  // The level text must be a known one here: during construction output_ is still empty, and
  // Init's warnings would call it.
  Init(nullptr, "info");
  // Whether standard error is a terminal is decided once, on the first entry.
  auto terminal = std::make_shared<std::once_flag>();
  // Held by pointer, like the once_flag, so that copies of the std::function share one answer; a
  // once_flag itself cannot be copied.
  auto is_tty = std::make_shared<bool>(false);
  SetReportCaller(false);
  SetOutput(WriteStderr, [terminal, is_tty](const Entry& entry) {
    std::call_once(*terminal, [&] { *is_tty = ::isatty(STDERR_FILENO) == 1; });
    return PlainFormatter(*is_tty).Format(entry);
  });
}

void Logger::Init(Output output, std::string_view level_text) {
  if (output) {
    SetReportCaller(true);
    SetOutput(std::move(output),
              [formatter = Formatter{}](const Entry& entry) { return formatter.Format(entry); });
  }
  std::string lowered = Lower(level_text);
  if (lowered == "info") {
    SetLevel(Level::kInfo);
  } else if (lowered == "warn") {
    SetLevel(Level::kWarning);
  } else if (lowered == "debug") {
    SetLevel(Level::kDebug);
  } else {
    SetLevel(Level::kWarning);
    Write(Level::kWarning, fmt::format("unknown log level: {}, use default level: warn", lowered),
          {}, SourceLocation::current());
    Write(Level::kWarning, "support level is [debug,info,warn]", {}, SourceLocation::current());
  }
}

void Logger::SetOutput(Output output, LineFormat format) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
  format_ = std::move(format);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::Write(Level level, std::string message, Fields fields, SourceLocation where) {
  // The time is taken before the lock, so under contention entries can come out slightly out of
  // time order.
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields), {}};
  std::lock_guard lock(mu_);
  if (report_caller_) entry.caller = Caller{where.file_name(), where.line()};
  // Both functions run with mu_ held, so neither may log through this Logger; a failure goes
  // straight to standard error, as another Write would lock mu_ again.
  if (std::string failure = output_(format_(entry)); !failure.empty()) {
    WriteStderr(fmt::format("Failed to write to log, {}\n", failure));
  }
}

void InitDefaultLog() {
  Logger::Instance().InitDefault();
}

void Init(Logger::Output output, std::string_view level_text) {
  Logger::Instance().Init(std::move(output), level_text);
}

void LogOutputText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Log(Level::kInfo, text);
}

}  // namespace unitscope::logging
