#pragma once

#include <optional>
#include <string>

#include "support/child_process.h"

namespace unitscope::test {

// A datagram socket in a fresh directory, standing in for the service manager's notification
// socket (NOTIFY_SOCKET).
class NotifySocket {
 public:
  NotifySocket();
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next datagram; nothing after `timeout_ms` without one.
  std::optional<std::string> Receive(int timeout_ms = 2000);

 private:
  TempDir scratch_;
  std::string path_;
  Fd fd_;
  bool bound_ = false;
};

}  // namespace unitscope::test
