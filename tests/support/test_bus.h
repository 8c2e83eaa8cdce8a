#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace unitscope::test {

// A service that the bus starts itself on the first call to its name (D-Bus activation).
struct ActivatableService {
  std::string name;
  // argv[0] is a path; the bus splits the command line at blanks, so no argument holds one.
  std::vector<std::string> argv;
};

// A private dbus-daemon of type system for one test: unix socket in a temporary directory,
// EXTERNAL authentication, and a policy that lets everyone own any name and send anywhere.
// While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it, so nothing reaches the machine's bus.
class TestBus {
 public:
  explicit TestBus(const std::vector<ActivatableService>& activatable = {});
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // Empty when the daemon is up; else what went wrong.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  const std::string& address() const { return address_; }
  // A scratch directory that lives as long as the bus.
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ChildProcess daemon_;
  std::string address_;
  std::string error_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace unitscope::test
