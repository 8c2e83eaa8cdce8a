#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace unitscope::service {

// The open-files limit of the process, as the start-up left it.
struct DescriptorLimit {
  uint64_t soft = 0;
  // The soft limit before the raise, when it was raised.
  std::optional<uint64_t> raised_from;
  // Why the raise failed, when it did.
  std::string error;
};

// Raises the soft RLIMIT_NOFILE to the hard limit, as the Go runtime does at start: the default
// soft limit (1024 under systemd) is far below what a server with many clients needs, and the
// hard limit is what the administrator allows.
DescriptorLimit RaiseDescriptorLimit();

// The descriptors that are not the HTTP server's to take: the bus connections of the running
// gathers, the log file, the listener, the signal pipe and what libraries open.
inline constexpr uint64_t kReservedDescriptors = 64;

// The largest number of open connections that `limit` leaves room for: `wanted`, or less when
// the limit minus the reserve is smaller, and at least one.
uint64_t ConnectionCap(uint64_t wanted, uint64_t limit);

}  // namespace unitscope::service
