// The exporter binary serves its endpoints on its fixed address, survives hostile requests and
// ends with status 1 when the address is taken.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "server/process_fixture.h"
#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace unitscope::test
