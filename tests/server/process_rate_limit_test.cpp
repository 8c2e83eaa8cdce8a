// The exporter binary's rate limiter: requests refused before any route, and only a limiter
// that was built has a refresher; what it and the login refuse shows in the exporter's own
// figures.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/process_fixture.h"
#include "support/bcrypt_hash.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

long RefresherThreads(pid_t pid) {
  auto names = ThreadNames(pid);
  return std::count(names.begin(), names.end(), "rate-limiter");
}

// Requests to `path` one after another until one is refused, which must be with the limiter's
// answer; how many passed before it.
long PassedBeforeRefusal(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (long passed = 0;; ++passed) {
    auto reply = Fetch(kPort, "GET", path);
    if (!reply) {
      ADD_FAILURE() << path << ": no answer";
      return passed;
    }
    if (reply->status == 429) {
      EXPECT_EQ(reply->Header("Content-Type"), "text/html") << path;
      EXPECT_EQ(reply->body, "rate limited") << path;
      return passed;
    }
    EXPECT_EQ(reply->status, path == "/healthz" ? 200 : 404) << path;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << path << ": never refused";
      return passed;
    }
  }
}

// A bucket of one, refilled every second: the first request passes, the next are refused before
// any route sees them, a second later one passes again, and never more than one per second.
// A tick may fall between any two requests on a slow machine, so what passes is counted against
// the ticks since the launch (the limiter is built after it) rather than expected request by
// request.
TEST_F(ExporterProcessTest, RateLimitLetsOneRequestThroughPerInterval) {
  const auto launched = std::chrono::steady_clock::now();
  ProcessRunner exporter;
  Start(exporter, {"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1s"});
  EXPECT_EQ(RefresherThreads(exporter.pid()), 1);

  auto first = Fetch(kPort, "GET", "/healthz");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  long passed = 1;
  for (const char* path : {"/healthz", "/no-such-page"}) passed += PassedBeforeRefusal(path);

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
  passed += 1 + PassedBeforeRefusal("/healthz");
  EXPECT_LE(passed, 1 + (std::chrono::steady_clock::now() - launched) / 1s);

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

// The first answer to `path` with the `login` header whose status is `wanted`, asking again
// until one is (a token may come back between two requests).
std::optional<HttpReply> FirstAnswered(const std::string& path, const std::string& login,
                                       int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto reply = Fetch(kPort, "GET", path, {login});
    if (!reply || reply->status == wanted || std::chrono::steady_clock::now() > deadline) {
      return reply;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Refused logins and rate-limited requests are answers like any other: with the exporter's own
// figures on, the binary counts each with its code under the route it was for.
TEST_F(ExporterProcessTest, RefusedLoginsAndRateLimitedRequestsAreCountedWithTheirCode) {
  const std::string web = scratch_.path() + "/web.yml";
  std::ofstream(web) << "basic_auth_users:\n  alice: " << Bcrypt("secret") << "\n";
  const std::string config = scratch_.path() + "/unitscope.yml";
  std::ofstream(config) << "log:\n  log_path: " << scratch_.path()
                        << "/unitscope.log\nexporter_metrics: true\nweb_config_file: " << web
                        << "\n";
  ProcessRunner exporter;
  Start(exporter,
        {"-c", config, "--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1s"});

  const std::string good = "Authorization: Basic YWxpY2U6c2VjcmV0";  // alice:secret
  // No login, and a wrong one.
  const std::vector<std::vector<std::string>> refused_logins = {
      {}, {"Authorization: Basic YWxpY2U6d3Jvbmc="}};
  for (const auto& login : refused_logins) {
    auto refused = Fetch(kPort, "GET", "/metrics", login);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  // Logged-in requests take the bucket's one token, then one is refused.
  auto limited = FirstAnswered("/healthz", good, 429);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  auto scrape = FirstAnswered("/metrics", good, 200);
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  const std::string& text = scrape->body;
  EXPECT_NE(text.find("\nunitscope_http_requests_total{code=\"401\",handler=\"/metrics\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nunitscope_http_requests_total{code=\"429\",handler=\"/healthz\"} "),
            std::string::npos)
      << text;

  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

}  // namespace
}  // namespace unitscope::test
