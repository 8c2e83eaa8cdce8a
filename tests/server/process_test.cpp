// Tests that start the real exporter binary and talk to it on its fixed address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"
#include "support/server_private_network.h"
#include "support/test_bus.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// Before gtest (or anything else) starts a thread: every test process gets a loopback of its
// own, so the exporter's fixed port never collides between tests run in parallel.
const bool kPrivateNetwork = EnterPrivateNetwork();

constexpr uint16_t kPort = 9078;
// Generous: only there so that a broken build cannot hang the run.
constexpr auto kPatience = 60s;

// The one line of the first logger that every start writes.
const std::string kStartLine = "level=info msg=\"unitscope version: 1.0.0\\n\"\n";

// Whether every text appears in the output, in this order.
::testing::AssertionResult InOrder(const std::string& output,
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
std::optional<std::string> LogText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  static const std::regex prefix(R"((^|\n)\[([A-Z]+)\] \S+  \[[^\]\n]*\]:  )");
  return std::regex_replace(text.str(), prefix, "$1[$2] ");
}

// The exporter's default log file as the process saw it (see LogText). Nothing when the process
// saw the machine's /var/log (not root).
std::optional<std::string> DefaultLog(const ProcessRunner& exporter) {
  if (!exporter.HasPrivateVarLog()) return std::nullopt;
  return LogText(exporter.VarLog() + "/vela-exporter/unitscope.log").value_or("");
}

std::string ExitText(int status) {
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
      ASSERT_FALSE(exporter.Wait(10ms)) << exporter.Stderr();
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

TEST_F(ExporterProcessTest, ServesEveryEndpointOnTheDefaultAddress) {
  ProcessRunner exporter;
  Start(exporter);

  auto health = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"message\":\"unitscope is running normally.\"}\n");

  auto metrics = Fetch(kPort, "GET", "/metrics", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(metrics->Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(Gunzip(metrics->body).has_value());

  auto page = Fetch(kPort, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_TRUE(InOrder(page->body, {"<title>unitscope</title>", "href=\"/metrics\">Metrics<",
                                   "href=\"/healthz\">Health Check<", "Version: 1.0.0"}));

  auto icon = Fetch(kPort, "HEAD", "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->Header("Content-Type"), "image/x-icon");

  for (const char* path : {"/healthz/", "/metrics/", "/index.html"}) {
    auto missing = Fetch(kPort, "GET", path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_EQ(missing->body, "404 page not found\n");
  }
  auto moved = Fetch(kPort, "GET", "/a/../healthz?x=1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Header("Location"), "/healthz?x=1");

  HttpClient garbage(kPort);
  auto refused = garbage.RoundTrip("GARBAGE\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

// Requests that once ended the process: fields and targets past what Beast's 16-bit lengths
// hold, in every place a client can put them. Each gets an HTTP answer; the process serves on.
TEST_F(ExporterProcessTest, OversizedRequestsNeverEndTheProcess) {
  ProcessRunner exporter;
  Start(exporter);
  const size_t sizes[] = {65534, 64 * 1024, 70000, 1 << 20};
  std::vector<std::pair<std::string, std::string>> requests;  // (what, request)
  for (size_t size : sizes) {
    const std::string filler(size, 'a');
    const std::string tag = " of " + std::to_string(size);
    for (const char* path : {"/healthz", "/metrics"}) {
      for (const char* name : {"Host", "Accept", "Accept-Encoding", "User-Agent", "X-Custom"}) {
        std::string host = std::string(name) == "Host" ? "" : "Host: x\r\n";
        requests.emplace_back(std::string(name) + tag + " " + path,
                              std::string("GET ") + path + " HTTP/1.1\r\n" + host + name + ": " +
                                  filler + "\r\n\r\n");
      }
      requests.emplace_back("field name" + tag + " " + path,
                            RequestText("GET", path, {filler + ": 1"}));
    }
    for (const std::string& target :
         {"/healthz?q=" + filler, "//healthz?q=" + filler, "/metrics?q=" + filler, "/" + filler,
          "//" + filler, "/a/../" + filler}) {
      requests.emplace_back("target" + tag + " " + target.substr(0, 12),
                            RequestText("GET", target));
    }
  }
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    HttpClient client(kPort);
    auto reply = client.RoundTrip(request);
    ASSERT_TRUE(reply) << "no answer; the exporter: " << ExitText(exporter.Wait(0ms).value_or(0));
    EXPECT_TRUE(reply->status == 200 || reply->status == 301 || reply->status == 404 ||
                reply->status == 414 || reply->status == 431)
        << reply->status;
  }
  auto health = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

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

TEST_F(ExporterProcessTest, PortInUseEndsWithStatusOne) {
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(taken.get(), 0);
  int reuse = 1;  // earlier exporters may have left the port in TIME_WAIT
  ::setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);

  ProcessRunner exporter;
  ProcessRunner::Options options;
  options.argv = {UNITSCOPE_BUILD_DIR "/unitscope"};
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + scratch_.path() + "/no-bus"};
  ASSERT_EQ(exporter.Start(options), "");
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 1");

  const std::string error = "listen tcp 127.0.0.1:9078: bind: address already in use";
  std::string err = exporter.Stderr();
  EXPECT_TRUE(err.starts_with(kStartLine)) << err;
  EXPECT_TRUE(err.ends_with("\n" + error + "\n")) << err;
  EXPECT_EQ(err.find("Runing"), std::string::npos) << err;
  auto log = DefaultLog(exporter);
  if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
  // The listener's message ends in a line break of its own: an empty line follows it.
  EXPECT_TRUE(InOrder(*log, {
                                "[INFO] Runing  unitscope\n",
                                "[ERROR] ListenAndServe Error: " + error + "\n\n",
                                "[ERROR] Run error: " + error + "\n",
                                "[INFO] Stopping Server\n",
                                "[INFO] Shutting down server...\n",
                                "[INFO] Server gracefully stopped\n",
                                "[INFO] Exit exporter server completed\n",
                            }));
  EXPECT_EQ(log->find("service received signal"), std::string::npos);
  EXPECT_EQ(exporter.Stdout(),
            "Listening and serving unitscope on [http://127.0.0.1:9078]\nShutting down server...");
}

// A directory to lay over /etc whose vela-exporter folder hides the machine's, holding `files`
// (name, content). Empty when that cannot be done here (not root).
std::string EtcLayer(const TempDir& scratch,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  if (::geteuid() != 0) return {};
  std::string folder = scratch.path() + "/etc/vela-exporter";
  if (::mkdir((scratch.path() + "/etc").c_str(), 0755) != 0 || ::mkdir(folder.c_str(), 0755) != 0 ||
      ::setxattr(folder.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
    return {};
  }
  for (const auto& [name, content] : files) std::ofstream(folder + "/" + name) << content;
  return scratch.path() + "/etc";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ExporterProcessTest, ListensWhereTheConfigFileSays) {
  const std::string path = scratch_.path() + "/unitscope.yaml";
  std::ofstream(path) << "address: 127.0.0.2\nport: 19078\nmetricsPath: /probe\n"
                         "log:\n  log_path: "
                      << scratch_.path() << "/unitscope.log\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", path}, std::vector<std::string>{"--config=" + path}}) {
    SCOPED_TRACE(args.front());
    ProcessRunner exporter;
    Launch launch;
    launch.args = args;
    launch.host = "127.0.0.2";
    launch.port = 19078;
    StartWith(exporter, launch);

    HttpClient client(19078, "127.0.0.2");
    auto metrics = client.RoundTrip(RequestText("GET", "/probe"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->Header("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    auto old_path = client.RoundTrip(RequestText("GET", "/metrics"));
    ASSERT_TRUE(old_path);
    EXPECT_EQ(old_path->status, 404);
    auto page = client.RoundTrip(RequestText("GET", "/"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("href=\"/probe\">Metrics<"), std::string::npos);
    EXPECT_FALSE(HttpClient(19078, "127.0.0.1").ok());
    EXPECT_FALSE(HttpClient(kPort).ok());

    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    EXPECT_TRUE(exporter.Stdout().starts_with(
        "Listening and serving unitscope on [http://127.0.0.2:19078]\n"));
    EXPECT_TRUE(
        InOrder(exporter.Stderr(), {
                                       "level=info msg=\"Loaded config file from: " + path + "\"\n",
                                       "level=info msg=\"CommonConfig file loaded\"\n",
                                   }));
  }
}

TEST_F(ExporterProcessTest, FallsBackToTheAlternativePath) {
  const std::string log_path = scratch_.path() + "/unitscope.log";
  std::string layer =
      EtcLayer(scratch_, {{"unitscope.yml", "port: 19078\nlog:\n  log_path: " + log_path + "\n"}});
  if (layer.empty()) GTEST_SKIP() << "needs root to lay files over /etc";
  const std::string missing = scratch_.path() + "/missing.yaml";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", missing};
  launch.port = 19078;
  launch.etc_layer = layer;
  StartWith(exporter, launch);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

  const std::string alternative = "/etc/vela-exporter/unitscope.yml";
  EXPECT_TRUE(InOrder(exporter.Stderr(),
                      {
                          "level=info msg=\"Using alternative config file: " + alternative + "\"\n",
                          "level=info msg=\"Loaded config file from: " + alternative + "\"\n",
                          "level=info msg=\"CommonConfig file loaded\"\n",
                      }));
  // The scrape settings are read from the given path only; the line lands in the log, which is
  // standard error until the log file is set up.
  std::string log = exporter.Stderr() + ReadAll(log_path);
  EXPECT_NE(log.find(missing + " file not found"), std::string::npos) << log;
}

TEST_F(ExporterProcessTest, MissingConfigFileGivesTheDefaults) {
  std::string layer = EtcLayer(scratch_, {});
  if (layer.empty()) GTEST_SKIP() << "needs root to lay files over /etc";
  ProcessRunner exporter;
  Launch launch;
  launch.etc_layer = layer;
  StartWith(exporter, launch);
  auto metrics = Fetch(kPort, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

  EXPECT_TRUE(InOrder(exporter.Stderr(), {
                                             "level=info msg=\"unitscope version: 1.0.0\\n\"\n",
                                             "level=error msg=\"Config file not found: "
                                             "/etc/vela-exporter/unitscope.yaml\"\n"
                                             "level=info msg=\"Use default config\"\n",
                                         }));
  EXPECT_TRUE(exporter.Stdout().starts_with(
      "Listening and serving unitscope on [http://127.0.0.1:9078]\n"));
}

// The log directory cannot be created: every line after set-up is reported lost on standard
// error, each one trying again, and the exporter serves and stops as usual.
TEST_F(ExporterProcessTest, UnusableLogDirectoryLeavesTheExporterServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private /var/log (root)";
  ProcessRunner exporter;
  // A plain file where the log directory should be.
  std::ofstream(exporter.VarLog() + "/vela-exporter") << "not a directory";
  Start(exporter);
  auto health = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

  const std::string lost =
      "Failed to write to log, stat /var/log/vela-exporter/unitscope.log: not a directory\n";
  std::string err = exporter.Stderr();
  size_t first = err.find(lost);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_TRUE(err.starts_with(kStartLine)) << err;
  // Nothing but lost lines from set-up on: at least "Server is running on" to "Exit exporter
  // server completed".
  std::string rest = err.substr(first);
  size_t count = 0;
  for (; rest.starts_with(lost); rest.erase(0, lost.size())) ++count;
  EXPECT_EQ(rest, "");
  EXPECT_GE(count, 9u);
  EXPECT_TRUE(exporter.Stdout().ends_with("\nShutting down server...")) << exporter.Stdout();
}

long RefresherThreads(pid_t pid) {
  auto names = ThreadNames(pid);
  return std::count(names.begin(), names.end(), "rate-limiter");
}

// A bucket of one, refilled every second: one request passes, the next is refused before any
// route sees it, and a second later one passes again, but never two.
TEST_F(ExporterProcessTest, RateLimitLetsOneRequestThroughPerInterval) {
  ProcessRunner exporter;
  Start(exporter, {"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1s"});
  EXPECT_EQ(RefresherThreads(exporter.pid()), 1);

  auto first = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  for (const char* path : {"/healthz", "/no-such-page"}) {
    auto refused = Fetch(kPort, "GET", path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << path;
    EXPECT_EQ(refused->Header("Content-Type"), "text/html") << path;
    EXPECT_EQ(refused->body, "rate limited") << path;
  }

  std::this_thread::sleep_for(1s);
  // The tick is due by now; a loaded machine may wake the refresher a little late.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<HttpReply> again;
  do {
    again = Fetch(kPort, "GET", "/healthz");
    ASSERT_TRUE(again);
    if (again->status == 200) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again->status, 200);
  auto after = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 429);

  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

// Only a limiter that was built limits, and only it has a refresher; a limiter that cannot be
// built is logged and the exporter serves without it.
TEST_F(ExporterProcessTest, RateLimitOptionsDecideWhetherALimiterExists) {
  struct Case {
    std::vector<std::string> args;
    long refreshers;
    std::string error;
  } cases[] = {
      {{}, 0, ""},
      {{"--rate_limit_size=1", "--rate_limit_interval=1ns"}, 0, ""},
      {{"--use_ratelimit", "--rate_limit_size=0"}, 0, "limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_size=0", "--rate_limit_interval=0"},
       0,
       "limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_interval=0"}, 0, "invalid limit"},
      {{"--use_ratelimit", "--rate_limit_size=-3", "--rate_limit_interval=-1s"},
       0,
       "limit must be greater than zero"},
      {{"--use_ratelimit"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    SCOPED_TRACE("unitscope" + args);
    ProcessRunner exporter;
    Start(exporter, c.args);
    EXPECT_EQ(RefresherThreads(exporter.pid()), c.refreshers);
    // Well under the default bucket of 100, and more than any bucket of 1 would pass.
    for (int i = 0; i < 5; ++i) {
      auto health = Fetch(kPort, "GET", "/healthz");
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 200);
    }
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    auto log = DefaultLog(exporter);
    if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
    const std::string logged = "[ERROR] ratelimit middleware init error: ";
    if (c.error.empty()) {
      EXPECT_EQ(log->find(logged), std::string::npos) << *log;
    } else {
      EXPECT_TRUE(
          InOrder(*log, {logged + c.error + "\n", "[INFO] Server is running on 127.0.0.1:9078\n"}));
    }
  }
}

// A configuration file whose "log" section holds `log_lines` (indented "key: value" lines).
std::string WriteConfig(const TempDir& scratch, const std::string& log_lines) {
  std::string path = scratch.path() + "/unitscope.yaml";
  std::ofstream(path) << "log:\n" << log_lines;
  return path;
}

// The soft open-files limit is raised to the hard one at start, and the log says so.
TEST_F(ExporterProcessTest, OpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // As `ulimit -n 1024; ulimit -Hn 65536` would leave the shell (the child inherits it), or a
  // lower hard limit where this process may not go that high.
  const rlim_t hard = std::min<rlim_t>(mine.rlim_max, 65536);
  if (hard <= 1024) GTEST_SKIP() << "the hard limit is " << hard;
  TempDir logs;
  const std::string path = logs.path() + "/unitscope.log";
  ProcessRunner exporter;
  rlimit given{1024, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  Start(exporter, {"-c", WriteConfig(scratch_, "  log_path: " + path + "\n")});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::ifstream limits("/proc/" + std::to_string(exporter.pid()) + "/limits");
  std::string line;
  std::string open_files;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) open_files = line;
  }
  const std::regex soft_and_hard("Max open files\\s+" + std::to_string(hard) + "\\s+" +
                                 std::to_string(hard) + "\\s+files\\s*");
  EXPECT_TRUE(std::regex_match(open_files, soft_and_hard)) << open_files;
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  EXPECT_TRUE(
      InOrder(LogText(path).value_or(""),
              {"[DEBUG] Open files limit: " + std::to_string(hard) + " (raised from 1024)\n"}));
}

// A FIFO as the log file: without a reader set-up goes on and every line is lost with the usual
// message; a reader that goes away makes the next lines fail with EPIPE instead of ending the
// process by SIGPIPE.
TEST_F(ExporterProcessTest, FifoAsLogFileNeverHangsNorEndsTheProcess) {
  const std::string fifo = scratch_.path() + "/log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string config = WriteConfig(scratch_, "  log_path: " + fifo + "\n");
  {
    SCOPED_TRACE("no reader");
    ProcessRunner exporter;
    Start(exporter, {"-c", config});
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    EXPECT_TRUE(InOrder(exporter.Stderr(), {"Failed to write to log, open " + fifo +
                                            ": no such device or address\n"}));
  }
  SCOPED_TRACE("the reader goes");
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  ProcessRunner exporter;
  Start(exporter, {"-c", config});
  std::string read;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (read.find("Runing  unitscope\n") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read;
    char buffer[4096];
    ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) read.append(buffer, static_cast<size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(10ms);
  }
  reader.reset();
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  EXPECT_TRUE(
      InOrder(exporter.Stderr(), {"Failed to write to log, write " + fifo + ": broken pipe\n"}));
  EXPECT_TRUE(exporter.Stdout().ends_with("Shutting down server...")) << exporter.Stdout();
}

// A size that does not parse ends set-up before the log file exists: everything goes to
// standard error through the first logger.
TEST_F(ExporterProcessTest, MaxSizeOfLettersEndsSetUpBeforeAnyLogFile) {
  const std::string log_dir = scratch_.path() + "/logs";
  const std::string config =
      WriteConfig(scratch_, "  log_path: " + log_dir + "/unitscope.log\n  max_size: abc\n");
  ProcessRunner exporter;
  ProcessRunner::Options options;
  options.argv = {UNITSCOPE_BUILD_DIR "/unitscope", "-c", config};
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + scratch_.path() + "/no-bus"};
  ASSERT_EQ(exporter.Start(options), "");
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 1");

  const std::string error = "invalid size number \"\" in \"abc\"";
  const std::string quoted = "invalid size number \\\"\\\" in \\\"abc\\\"";
  EXPECT_EQ(exporter.Stderr(), kStartLine + "level=info msg=\"Loaded config file from: " + config +
                                   "\"\n"
                                   "level=info msg=\"CommonConfig file loaded\"\n"
                                   "level=error msg=\"Parsing log size failed: " +
                                   quoted +
                                   "\"\n"
                                   "level=error msg=\"SetUp error: " +
                                   quoted +
                                   "\"\n"
                                   "level=error msg=\"SetUp error: " +
                                   quoted + "\"\n" + error + "\n");
  EXPECT_EQ(exporter.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(log_dir));
  if (exporter.HasPrivateVarLog()) {
    EXPECT_TRUE(std::filesystem::is_empty(exporter.VarLog()));
  }
}

// From set-up on, every line goes to the configured file (its directory made on the way), at
// the configured level, rotated by the configured size.
TEST_F(ExporterProcessTest, LogFileFollowsTheLogSettings) {
  const std::vector<std::string> all_lines = {
      "[INFO] Server is running on 127.0.0.1:9078\n",
      "[INFO] Using command-line parameters to override configuration parameters\n",
      "[INFO] unitscope sucessfully setup. SetUp running.\n",
      "[INFO] Runing  unitscope\n",
      "[INFO] service received signal: terminated\n",
      "[INFO] Stopping Server\n",
      "[INFO] Shutting down server...\n",
      "[INFO] Server gracefully stopped\n",
      "[INFO] Exit exporter server completed\n",
  };
  std::string everything;
  for (const std::string& line : all_lines) everything += line;
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> files;  // the current file, then .1, .2, ...
  } cases[] = {
      {"defaults", "", {everything}},
      {"level in capitals", "  level: INFO\n", {everything}},
      {"unknown level",
       "  level: Verbose\n",
       {"[WARNING] unknown log level: verbose, use default level: warn\n"
        "[WARNING] support level is [debug,info,warn]\n"}},
      // Every line starts a file: the last five lines remain, one in each.
      {"one byte",
       "  max_size: \"1\"\n",
       {all_lines[8], all_lines[7], all_lines[6], all_lines[5], all_lines[4]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logs;
    const std::string path = logs.path() + "/a/b/unitscope.log";
    const std::string config = WriteConfig(scratch_, "  log_path: " + path + "\n" + c.settings);
    ProcessRunner exporter;
    Start(exporter, {"-c", config});
    auto health = Fetch(kPort, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

    // Standard error stops where the log file takes over.
    EXPECT_EQ(exporter.Stderr(), kStartLine + "level=info msg=\"Loaded config file from: " +
                                     config + "\"\nlevel=info msg=\"CommonConfig file loaded\"\n");
    // The open-files line depends on the machine's limits.
    static const std::regex open_files(R"(\[DEBUG\] Open files limit: [^\n]*\n)");
    for (size_t n = 0; n <= 4; ++n) {
      std::string name = n == 0 ? path : path + "." + std::to_string(n);
      std::optional<std::string> text = LogText(name);
      if (text) text = std::regex_replace(*text, open_files, "");
      EXPECT_EQ(text, n < c.files.size() ? std::optional(c.files[n]) : std::nullopt) << name;
    }
    struct stat info {};
    ASSERT_EQ(::stat((logs.path() + "/a/b").c_str(), &info), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
}

TEST_F(ExporterProcessTest, FileLinesCarryTimeAndCaller) {
  TempDir logs;
  const std::string path = logs.path() + "/unitscope.log";
  ProcessRunner exporter;
  Start(exporter, {"-c", WriteConfig(scratch_, "  log_path: " + path + "\n")});
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  std::ifstream in(path);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  // The open-files line comes first at level debug.
  if (first.find("Open files limit") != std::string::npos) {
    ASSERT_TRUE(std::getline(in, first));
  }
  static const std::regex line(
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  )"
      R"(\[\S*src/server/server\.cpp:\d+\]:  Server is running on 127\.0\.0\.1:9078)");
  EXPECT_TRUE(std::regex_match(first, line)) << first;
}

// The "systemd" mapping against a fake manager: without it, or with the shipped example file,
// the exposition and the calls are those of the built-in defaults; each key changes what it
// names; an invalid pattern is a warning in the log, and its default serves.
TEST_F(ExporterProcessTest, SystemdSettingsShapeTheExpositionAndTheCalls) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const nlohmann::json resources = {
      {"MemoryCurrent", {{"t", 1048576}}}, {"CPUUsageNSec", {{"t", 2500000000}}},
      {"IOReadBytes", {{"t", 4096}}},      {"IOWriteBytes", {{"t", UINT64_MAX}}},
      {"NRestarts", {{"u", 3}}},           {"IPIngressBytes", {{"t", 7}}}};
  const nlohmann::json scenario = {
      {"units",
       {{{"name", "web.service"},
         {"properties", {{"org.freedesktop.systemd1.Service", resources}}}},
        {{"name", "user.slice"}, {"properties", {{"org.freedesktop.systemd1.Slice", resources}}}},
        {{"name", "cron.service"}},
        {{"name", "sda.device"}}}}};
  FakeService fake(scenario, bus.dir());
  ASSERT_TRUE(fake.ok()) << fake.error();

  std::ifstream shipped_file(UNITSCOPE_TESTS_DIR "/../packaging/unitscope.yaml");
  std::string shipped(std::istreambuf_iterator<char>(shipped_file), {});
  shipped = std::regex_replace(shipped, std::regex("log_path: .*"), "log_path: LOG");
  struct Scraped {
    std::string metrics;
    std::vector<std::string> calls;
    std::string log;
  };
  auto scrape = [&](std::string yaml) {
    Scraped scraped;
    TempDir logs;
    const std::string log_path = logs.path() + "/unitscope.log";
    yaml = std::regex_replace(yaml, std::regex("LOG"), log_path);
    const std::string config = scratch_.path() + "/unitscope.yaml";
    std::ofstream(config) << yaml;
    ProcessRunner exporter;
    Launch launch;
    launch.args = {"-c", config};
    launch.bus_address = bus.address();
    StartWith(exporter, launch);
    fake.ClearCalls();
    auto metrics = Fetch(kPort, "GET", "/metrics");
    EXPECT_TRUE(metrics && metrics->status == 200);
    if (metrics) scraped.metrics = metrics->body;
    scraped.calls = fake.Calls();
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    scraped.log = LogText(log_path).value_or("");
    return scraped;
  };

  const Scraped absent = scrape("log:\n  log_path: LOG\n");
  EXPECT_NE(absent.metrics.find("systemd_service_restart_total{name=\"web.service\"} 3\n"),
            std::string::npos)
      << absent.metrics;
  EXPECT_NE(absent.metrics.find("systemd_service_ip_ingress_bytes{name=\"web.service\"} 7\n"),
            std::string::npos);
  EXPECT_EQ(absent.metrics.find("systemd_unit_memory_bytes"), std::string::npos);
  EXPECT_EQ(absent.metrics.find("sda.device"), std::string::npos);
  const Scraped example = scrape(shipped);
  EXPECT_EQ(example.metrics, absent.metrics);
  EXPECT_EQ(example.calls, absent.calls);
  EXPECT_EQ(example.log.find("Invalid unit pattern"), std::string::npos) << example.log;

  const Scraped changed = scrape(
      "log:\n  log_path: LOG\nsystemd:\n  unit_include: 'web\\..*|user\\.slice'\n"
      "  restart_count: false\n  ip_accounting: no\n  resource_accounting: true\n");
  const std::string memory =
      "systemd_unit_memory_bytes{name=\"user.slice\",type=\"slice\"} 1.048576e+06\n";
  EXPECT_NE(changed.metrics.find(memory), std::string::npos) << changed.metrics;
  EXPECT_NE(changed.metrics.find(
                "systemd_unit_cpu_seconds_total{name=\"web.service\",type=\"service\"} 2.5\n"),
            std::string::npos);
  EXPECT_NE(changed.metrics.find("systemd_unit_io_read_bytes_total{name=\"web.service\""),
            std::string::npos);
  EXPECT_EQ(changed.metrics.find("systemd_unit_io_write_bytes_total"), std::string::npos);
  for (const char* gone :
       {"systemd_service_restart_total", "systemd_service_ip_", "cron.service"}) {
    EXPECT_EQ(changed.metrics.find(gone), std::string::npos) << gone;
  }
  for (const std::string& call : changed.calls) {
    EXPECT_EQ(call.find("NRestarts"), std::string::npos);
    EXPECT_EQ(call.find("IPIngressBytes"), std::string::npos);
    EXPECT_EQ(call.find("cron_2eservice"), std::string::npos);
  }

  const Scraped invalid = scrape("log:\n  log_path: LOG\nsystemd:\n  unit_exclude: '(device'\n");
  EXPECT_EQ(invalid.metrics, absent.metrics);
  EXPECT_NE(invalid.log.find("[WARNING] Invalid unit pattern \"(device\": missing ): (device, "
                             "using the default\n"),
            std::string::npos)
      << invalid.log;
}

size_t Entries(const std::string& directory) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator(directory, error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// A manager that takes calls and never answers. The gathers that run hang on it; every later
// scrape waits at most its own scrape timeout and is turned away, and however many come, the
// process's threads and descriptors stay where they were.
// The "scrape" settings reach the gathers and the bus: one gather and one waiting scrape, so a
// third scrape is turned away at once; a short call timeout, so the gather on a hung manager
// ends after one short timeout per family instead of 25 s each.
TEST_F(ExporterProcessTest, ScrapeSettingsBoundGathersAndCalls) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService manager({{"hang_after", 0}, {"units", nlohmann::json::array()}}, bus.dir(),
                      /*log_calls=*/false);
  ASSERT_TRUE(manager.ok()) << manager.error();
  const std::string config = scratch_.path() + "/unitscope.yaml";
  std::ofstream(config) << "scrape:\n  dbus_call_timeout: 100ms\n  max_gathers: 1\n"
                           "  max_waiting: 1\n";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", config};
  launch.bus_address = bus.address();
  StartWith(exporter, launch);

  HttpClient gathering(kPort);
  ASSERT_TRUE(gathering.Send(RequestText("GET", "/metrics")));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (manager.CallCount() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << exporter.Stdout();
    std::this_thread::sleep_for(10ms);
  }
  HttpClient waiting(kPort);
  ASSERT_TRUE(
      waiting.Send(RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 0.5"})));
  auto refused = Fetch(kPort, "GET", "/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  auto gave_up = waiting.Read();
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->status, 503);
  const auto started = std::chrono::steady_clock::now();
  auto reply = gathering.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // 24 families at 25 s each would be ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

TEST_F(ExporterProcessTest, HungManagerLeavesThreadsAndDescriptorsBounded) {
  constexpr size_t kScrapes = 100;
  constexpr size_t kGathers = 4;
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService manager({{"hang_after", 0}, {"units", nlohmann::json::array()}}, bus.dir(),
                      /*log_calls=*/false);
  ASSERT_TRUE(manager.ok()) << manager.error();
  ProcessRunner exporter;
  Launch launch;
  launch.bus_address = bus.address();
  StartWith(exporter, launch);
  const std::string proc = "/proc/" + std::to_string(exporter.pid());
  const size_t threads_before = Entries(proc + "/task");
  const size_t fds_before = Entries(proc + "/fd");

  // The first scrapes take every gather; each hangs at its first call to the manager.
  std::vector<std::unique_ptr<HttpClient>> stuck;
  for (size_t i = 0; i < kGathers; ++i) {
    stuck.push_back(std::make_unique<HttpClient>(kPort));
    ASSERT_TRUE(stuck.back()->Send(RequestText("GET", "/metrics")));
  }
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (manager.CallCount() < kGathers) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  const size_t threads_stuck = Entries(proc + "/task");
  const size_t fds_stuck = Entries(proc + "/fd");

  // The rest all at once: some wait their timeout, those beyond the waiting bound not at all.
  std::vector<std::unique_ptr<HttpClient>> later;
  for (size_t i = kGathers; i < kScrapes; ++i) {
    later.push_back(std::make_unique<HttpClient>(kPort));
    ASSERT_TRUE(later.back()->Send(
        RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 0.5"})));
  }
  size_t most_threads = 0;
  size_t most_fds = 0;
  for (int i = 0; i < 20; ++i) {
    most_threads = std::max(most_threads, Entries(proc + "/task"));
    most_fds = std::max(most_fds, Entries(proc + "/fd"));
    std::this_thread::sleep_for(20ms);
  }
  size_t busy = 0;
  for (auto& client : later) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    busy += reply->status == 503 ? 1 : 0;
    EXPECT_EQ(reply->body, "exporter busy: earlier scrapes are still gathering\n");
  }
  EXPECT_EQ(busy, kScrapes - kGathers);
  later.clear();
  // The hung gathers are still waiting on the manager: nothing more reached it.
  EXPECT_EQ(manager.CallCount(), kGathers);

  const size_t threads_after = Entries(proc + "/task");
  // The server closes its side once it reads the clients' close.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (Entries(proc + "/fd") > fds_stuck && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t fds_after = Entries(proc + "/fd");
  std::printf(
      "threads: %zu idle, %zu with the gathers hung, %zu at most, %zu after; "
      "descriptors: %zu, %zu, %zu, %zu\n",
      threads_before, threads_stuck, most_threads, threads_after, fds_before, fds_stuck, most_fds,
      fds_after);
  // The hung gathers cost their collection threads and bus connections; the scrapes turned away
  // cost no thread at all, and a descriptor only while their connection is open.
  EXPECT_LE(threads_stuck, threads_before + 2 * kGathers);
  EXPECT_EQ(most_threads, threads_stuck);
  EXPECT_EQ(threads_after, threads_stuck);
  EXPECT_LE(fds_stuck, fds_before + 2 * kGathers + 2);
  EXPECT_LE(most_fds, fds_stuck + kScrapes);
  EXPECT_LE(fds_after, fds_stuck);

  // Stopping does not wait for the hung gathers.
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  auto log = DefaultLog(exporter);
  if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
  EXPECT_NE(log->find("[WARNING] Scrape gave up after waiting 500 ms for a gather to end\n"),
            std::string::npos)
      << *log;
}

}  // namespace
}  // namespace unitscope::test
