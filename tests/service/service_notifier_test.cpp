/*
 * Checks what a notifier writes to the socket named by NOTIFY_SOCKET and how it works out its
 * watchdog interval from the environment. Each test sets the variables first and constructs the
 * notifier afterwards, then reads the datagrams back from a fake manager socket or inspects the
 * captured log. A missing socket path must stay silent, while a path nobody listens on must yield
 * one warning.
 */
#include "service/service_notifier.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/notify_socket.h"

namespace unitscope::service {
namespace {

using test::NotifySocket;
using test::ScopedEnv;
using test::TempDir;

TEST(ServiceNotifierTest, SendsEachMessageAsOneDatagram) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ScopedEnv socket("NOTIFY_SOCKET", manager.path());
  ServiceNotifier notifier;
  notifier.Ready("Serving on http://127.0.0.1:9078, http://[::1]:9078");
  EXPECT_EQ(manager.Receive(),
            "READY=1\nSTATUS=Serving on http://127.0.0.1:9078, http://[::1]:9078");
  // A line break in the status would start an assignment of its own.
  notifier.Ready("two\nlines");
  // The newline inside the status became a space, so the only line break left is the one
  // separating the two assignments.
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=two lines");
  notifier.Watchdog();
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  notifier.Stopping();
  EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=Stopping");
}

TEST(ServiceNotifierTest, WithoutASocketNothingIsSentOrLogged) {
  test::LogCapture log;
  {
    ScopedEnv socket("NOTIFY_SOCKET", "");
    ::unsetenv("NOTIFY_SOCKET");
    ServiceNotifier notifier;
    notifier.Ready("Serving");
    notifier.Watchdog();
    notifier.Stopping();
  }
  EXPECT_TRUE(log.lines().empty());
}

// A manager that went away costs a warning, never the service.
TEST(ServiceNotifierTest, AGoneManagerIsAWarning) {
  TempDir scratch;
  // The path lies in a fresh directory and is never created, so sending fails with ENOENT, the
  // error text expected below.
  ScopedEnv socket("NOTIFY_SOCKET", scratch.path() + "/gone");
  test::LogCapture log(true);
  ServiceNotifier().Watchdog();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "warning sd_notify failed: No such file or directory");
}

TEST(ServiceNotifierTest, WatchdogIntervalIsHalfOfWhatTheManagerWaits) {
  struct Case {
    const char* name;
    const char* usec;  // nullptr: unset
    std::optional<pid_t> pid;
    std::chrono::microseconds expected;
  };
  const pid_t self = ::getpid();
  // An expected 0 means no watchdog beat is wanted. With 3000000 µs and a matching pid the result
  // is 1500000; the same value addressed to self + 1 gives 0, while an absent pid still counts as
  // addressed to this process.
  const Case cases[] = {
      {"unset", nullptr, self, std::chrono::microseconds(0)},
      {"this process", "3000000", self, std::chrono::microseconds(1500000)},
      {"no WATCHDOG_PID", "30000000", std::nullopt, std::chrono::microseconds(15000000)},
      {"another process", "3000000", self + 1, std::chrono::microseconds(0)},
      {"not a number", "soon", self, std::chrono::microseconds(0)},
      {"zero", "0", self, std::chrono::microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv usec("WATCHDOG_USEC", c.usec ? c.usec : "");
    ScopedEnv pid("WATCHDOG_PID", c.pid ? std::to_string(*c.pid) : "");
    // An empty string is still a set variable, so the nullptr and nullopt cases need a real unset
    // after the scoped values are in place.
    if (!c.usec) ::unsetenv("WATCHDOG_USEC");
    if (!c.pid) ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(ServiceNotifier().watchdog_interval(), c.expected);
  }
}

}  // namespace
}  // namespace unitscope::service
