// The exporter binary on SIGTERM and SIGINT: a graceful stop, its grace, and a second signal.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/process_fixture.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

TEST_F(ExporterProcessTest, FirstSignalStopsGracefully) {
  struct Case {
    int signal;
    const char* description;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ProcessRunner exporter;
    Start(exporter);
    exporter.Signal(c.signal);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    std::string out = exporter.Stdout();
    EXPECT_TRUE(out.starts_with("Listening and serving unitscope on [http://127.0.0.1:9078]\n"))
        << out;
    EXPECT_TRUE(out.ends_with("\nShutting down server...")) << out;
    // Standard error only until the log file is set up.
    EXPECT_TRUE(exporter.Stderr().starts_with(kStartLine)) << exporter.Stderr();
    EXPECT_EQ(exporter.Stderr().find("Server is running"), std::string::npos) << exporter.Stderr();
    auto log = DefaultLog(exporter);
    if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
    EXPECT_TRUE(
        InOrder(*log, {
                          "[INFO] Server is running on 127.0.0.1:9078\n",
                          "[INFO] Using command-line parameters to override "
                          "configuration parameters\n",
                          "[INFO] unitscope sucessfully setup. SetUp running.\n",
                          "[INFO] Runing  unitscope\n",
                          std::string("[INFO] service received signal: ") + c.description + "\n",
                          "[INFO] Stopping Server\n",
                          "[INFO] Shutting down server...\n",
                          "[INFO] Server gracefully stopped\n",
                          "[INFO] Exit exporter server completed\n",
                      }));
  }
}

// A request that has begun but not ended keeps the shutdown waiting for its whole grace.
TEST_F(ExporterProcessTest, ShutdownGivesUpOnAnUnfinishedRequest) {
  ProcessRunner exporter;
  Start(exporter);
  HttpClient stuck(kPort);
  ASSERT_TRUE(stuck.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  // The server has seen the bytes once a second connection is answered after them.
  ASSERT_TRUE(Fetch(kPort, "GET", "/healthz"));
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  auto log = DefaultLog(exporter);
  if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
  EXPECT_TRUE(
      InOrder(*log, {"[INFO] Shutting down server...\n", "[WARNING] Server shutdown timed out\n",
                     "[INFO] Exit exporter server completed\n"}));
}

TEST_F(ExporterProcessTest, SecondSignalEndsTheProcessAtOnce) {
  ProcessRunner exporter;
  Start(exporter);
  HttpClient stuck(kPort);
  ASSERT_TRUE(stuck.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(Fetch(kPort, "GET", "/healthz"));
  exporter.Signal(SIGTERM);
  ASSERT_TRUE(exporter.WaitForStdout("Shutting down server...", kPatience));
  exporter.Signal(SIGINT);
  EXPECT_EQ(ExitText(Ended(exporter)), "signal " + std::to_string(SIGINT));
  auto log = DefaultLog(exporter);
  if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
  EXPECT_NE(log->find("[INFO] Stopping Server\n"), std::string::npos) << *log;
  EXPECT_EQ(log->find("Exit exporter server completed"), std::string::npos);
}

}  // namespace
}  // namespace unitscope::test
