#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "logging/logger.h"

namespace unitscope::service {
namespace {

void Notify(const std::string& message) {
  // A manager that went away is no reason to stop serving; it is told again next time.
  if (int sent = sd_notify(0, message.c_str()); sent < 0) {
    logging::Logf(logging::Level::kWarning, "sd_notify failed: {}", std::strerror(-sent));
  }
}

// The status line is one line: a line break would start another assignment.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_interval_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceNotifier::Ready(std::string_view status) const {
  Notify("READY=1\nSTATUS=" + OneLine(status));
}

void ServiceNotifier::Stopping() const {
  Notify("STOPPING=1\nSTATUS=Stopping");
}

void ServiceNotifier::Watchdog() const {
  Notify("WATCHDOG=1");
}

}  // namespace unitscope::service
