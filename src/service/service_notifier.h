#pragma once

#include <chrono>
#include <string_view>

namespace unitscope::service {

// Tells the service manager how the service is doing (sd_notify). Without NOTIFY_SOCKET every
// message goes nowhere, and a plain start from a shell behaves as if this did not exist.
class ServiceNotifier {
 public:
  // Reads once whether the manager watches this process (WATCHDOG_USEC with WATCHDOG_PID).
  ServiceNotifier();

  // READY=1 with a status text for `systemctl status`.
  void Ready(std::string_view status) const;
  void Stopping() const;
  void Watchdog() const;

  // How often to send Watchdog: half the manager's interval, so one late ping is no restart;
  // zero when nobody watches.
  std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }

 private:
  std::chrono::microseconds watchdog_interval_{0};
};

}  // namespace unitscope::service
