#pragma once

// What the tests that start the real exporter binary share: its fixed address, how to start it
// and wait for it, and how to read what it wrote.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"
#include "support/server_private_network.h"

namespace unitscope::test {

// Before gtest (or anything else) starts a thread: every test process gets a loopback of its
// own, so the exporter's fixed port never collides between tests run in parallel.
inline const bool kPrivateNetwork = EnterPrivateNetwork();

inline constexpr uint16_t kPort = 9078;
// Generous: only there so that a broken build cannot hang the run.
inline constexpr auto kPatience = std::chrono::seconds(60);

// The one line of the first logger that every start writes.
inline const std::string kStartLine = "level=info msg=\"unitscope version: 1.0.0\\n\"\n";

// Whether every text appears in the output, in this order.
inline ::testing::AssertionResult InOrder(const std::string& output,
                                          const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& text : texts) {
    size_t found = output.find(text, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order) " << text << "\nin:\n" << output;
    }
    at = found + text.size();
  }
  return ::testing::AssertionSuccess();
}

// A log file with each line as "[LEVEL] message": time and caller are the only parts a test
// cannot know. Nothing when there is no such file.
inline std::optional<std::string> LogText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  static const std::regex prefix(R"((^|\n)\[([A-Z]+)\] \S+  \[[^\]\n]*\]:  )");
  return std::regex_replace(text.str(), prefix, "$1[$2] ");
}

// The exporter's default log file as the process saw it (see LogText). Nothing when the process
// saw the machine's /var/log (not root).
inline std::optional<std::string> DefaultLog(const ProcessRunner& exporter) {
  if (!exporter.HasPrivateVarLog()) return std::nullopt;
  return LogText(exporter.VarLog() + "/vela-exporter/unitscope.log").value_or("");
}

inline std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// How to start the exporter, and where it then answers.
struct Launch {
  std::vector<std::string> args;
  std::string host = "127.0.0.1";
  uint16_t port = kPort;
  std::string etc_layer;    // see ProcessRunner::Options
  std::string bus_address;  // the system bus the exporter sees; none when empty
};

class ExporterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPrivateNetwork) {
      // On the machine's network: take turns with other test processes over the port, and stay
      // out of the way of an exporter that really runs here.
      port_lock_.reset(
          ::open("/tmp/unitscope-test-port-9078.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600));
      ASSERT_GE(port_lock_.get(), 0);
      ASSERT_EQ(::flock(port_lock_.get(), LOCK_EX), 0);
      if (HttpClient(kPort).ok()) GTEST_SKIP() << "127.0.0.1:9078 is in use on this machine";
    }
  }

  // Starts the exporter and waits until it accepts connections (no request is sent).
  void Start(ProcessRunner& exporter, const std::vector<std::string>& args = {}) {
    Launch launch;
    launch.args = args;
    StartWith(exporter, launch);
  }

  void StartWith(ProcessRunner& exporter, const Launch& launch) {
    ProcessRunner::Options options;
    options.argv = {UNITSCOPE_BUILD_DIR "/unitscope"};
    options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
    // No bus here: nothing may reach the machine's D-Bus.
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + (launch.bus_address.empty()
                                                     ? "unix:path=" + scratch_.path() + "/no-bus"
                                                     : launch.bus_address)};
    options.etc_layer = launch.etc_layer;
    ASSERT_EQ(exporter.Start(options), "");
    // Accepting means the signal watcher is subscribed: it starts before the listener.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!HttpClient(launch.port, launch.host).ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << exporter.Stderr();
      ASSERT_FALSE(exporter.Wait(std::chrono::milliseconds(10))) << exporter.Stderr();
    }
  }

  int Ended(ProcessRunner& exporter) {
    auto status = exporter.Wait(kPatience);
    EXPECT_TRUE(status.has_value()) << "the exporter did not end";
    return status.value_or(-1);
  }

  TempDir scratch_;
  Fd port_lock_;
};

}  // namespace unitscope::test
