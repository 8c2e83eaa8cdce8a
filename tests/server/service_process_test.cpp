// The exporter as a systemd service would start it: sockets handed over at descriptor 3, a
// notification socket, a watchdog; and the signals the manager sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/notify_socket.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

Fd LoopbackSocket(int type, bool listening, uint16_t& port) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return Fd();
  if (listening && ::listen(fd.get(), 16) != 0) return Fd();
  socklen_t length = sizeof in;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length);
  port = ntohs(in.sin_port);
  return fd;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = scratch_.path() + "/unitscope.yaml";
    log_ = scratch_.path() + "/unitscope.log";
    output_ = scratch_.path() + "/output";
    std::ofstream(config_) << "log:\n  log_path: " << log_ << "\n";
  }

  // Starts the exporter as the manager does: `passed` at descriptor 3 and the variables naming
  // this very process, which a shell knows as $$ before it becomes the exporter.
  void StartActivated(ChildProcess& exporter, int passed, const std::string& variables) {
    ASSERT_EQ(exporter.Start(
                  {"/bin/sh", "-c",
                   "export LISTEN_PID=$$ LISTEN_FDS=1 " + variables + "; exec \"$0\" -c \"$1\"",
                   UNITSCOPE_BUILD_DIR "/unitscope", config_},
                  output_, -1, passed),
              "");
  }

  TempDir scratch_;
  std::string config_;
  std::string log_;
  std::string output_;
  // No bus: nothing may reach the machine's D-Bus.
  ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

TEST_F(ServiceProcessTest, ServesThePassedSocketAndTellsTheManager) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ScopedEnv notify("NOTIFY_SOCKET", manager.path());
  uint16_t port = 0;
  Fd socket = LoopbackSocket(SOCK_STREAM, true, port);
  ASSERT_GE(socket.get(), 0);
  ChildProcess exporter;
  StartActivated(exporter, socket.get(), "WATCHDOG_PID=$$ WATCHDOG_USEC=200000");
  socket.reset();  // the exporter's alone now

  const std::string served = "http://127.0.0.1:" + std::to_string(port);
  std::optional<std::string> first = manager.Receive(60000);
  EXPECT_EQ(first, "READY=1\nSTATUS=Serving on " + served) << ReadFile(output_);
  auto reply = Fetch(port, "GET", "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(ReadFile(output_).find("Listening and serving unitscope on [" + served + "]\n"),
            std::string::npos)
      << ReadFile(output_);

  // A 200 ms watchdog: a ping every 100 ms.
  int pings = 0;
  auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto message = manager.Receive(500); message == "WATCHDOG=1") ++pings;
  }
  EXPECT_GE(pings, 5);

  // SIGHUP reloads (today: the hooks of the web configuration) and the process serves on.
  ::kill(exporter.pid(), SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(log_).find("service received signal: hangup, reloading") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ReadFile(log_).find("service received signal: hangup, reloading"), std::string::npos);
  reply = Fetch(port, "GET", "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  ::kill(exporter.pid(), SIGTERM);
  std::optional<std::string> message;
  while ((message = manager.Receive(10000)) && *message == "WATCHDOG=1") {
  }
  EXPECT_EQ(message, "STOPPING=1\nSTATUS=Stopping");
  int status = exporter.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("Server is running on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("Server gracefully stopped"), std::string::npos) << log;
}

TEST_F(ServiceProcessTest, APassedSocketThatDoesNotListenEndsStartUp) {
  uint16_t port = 0;
  Fd socket = LoopbackSocket(SOCK_DGRAM, false, port);
  ASSERT_GE(socket.get(), 0);
  ChildProcess exporter;
  StartActivated(exporter, socket.get(), "");
  int status = exporter.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string output = ReadFile(output_);
  EXPECT_NE(output.find("\nsocket activation: descriptor 3 is not usable: not a stream socket\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Listening and serving"), std::string::npos) << output;
}

// Outside systemd LISTEN_FDS may name a descriptor that is not open, where the log file would
// otherwise open and then be closed with the refused descriptors: the start is refused, and
// every line of it still reaches the log file.
TEST_F(ServiceProcessTest, ListenFdsNamingAFreeDescriptorLeavesTheLogAlone) {
  struct Case {
    const char* title;
    bool socket_at_3;
    const char* script;  // before the exporter starts
  };
  const Case cases[] = {
      {"descriptor 3 closed", false, "exec 3>&-; export LISTEN_FDS=1"},
      {"a socket at 3, descriptor 4 closed", true, "exec 4>&-; export LISTEN_FDS=2"},
  };
  const std::string refused = "socket activation: LISTEN_FDS and LISTEN_PID: Bad file descriptor";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::ofstream(log_, std::ios::trunc).flush();
    std::ofstream(output_, std::ios::trunc).flush();
    uint16_t port = 0;
    Fd socket;
    if (c.socket_at_3) {
      socket = LoopbackSocket(SOCK_STREAM, true, port);
      ASSERT_GE(socket.get(), 0);
    }
    ChildProcess exporter;
    ASSERT_EQ(exporter.Start(
                  {"/bin/sh", "-c", std::string(c.script) + " LISTEN_PID=$$; exec \"$0\" -c \"$1\"",
                   UNITSCOPE_BUILD_DIR "/unitscope", config_},
                  output_, -1, c.socket_at_3 ? socket.get() : -1),
              "");
    int status = exporter.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string output = ReadFile(output_);
    EXPECT_TRUE(output.ends_with("\n" + refused + "\n")) << output;
    EXPECT_EQ(output.find("Failed to write to log"), std::string::npos) << output;
    EXPECT_EQ(output.find("Listening and serving"), std::string::npos) << output;
    const std::string log = ReadFile(log_);
    EXPECT_NE(log.find("Open files limit: "), std::string::npos) << log;
    const std::string line = "SetUp error: " + refused + "\n";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace unitscope::test
