#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace unitscope::test {

// A private dbus-daemon of type system for one test: unix socket in a temporary directory,
// EXTERNAL authentication, and a policy that lets everyone own any name and send anywhere.
// While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it, so nothing reaches the machine's bus.
class TestBus {
 public:
  TestBus();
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
