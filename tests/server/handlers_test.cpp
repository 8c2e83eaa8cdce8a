/*
 * Calls the health handler directly, without a socket, and checks which metrics paths
 * ValidateMetricsPath accepts. Answer hands the handler a response writer and returns the finished
 * response for comparison. The server's name ends up in the health message, which is how one test
 * makes the JSON encoding fail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/http_message.h"
#include "logging/formatter.h"
#include "logging/logger.h"
#include "metrics/prometheus_registry.h"
#include "server/server.h"
#include "support/http_exchange.h"
#include "support/log_capture.h"

namespace unitscope::server {
namespace {

using test::Answer;
using test::Get;

// Every call gets a new registry and event, so servers of different tests share no state through
// them.
Server MakeServer(std::string name) {
  return Server(std::move(name), "1.0.0", config::DefaultConfig(),
                std::make_shared<metrics::PrometheusRegistry>(),
                std::make_shared<service::OneShotEvent>());
}

TEST(HealthzTest, AnswersStatusThenMessageForAnyMethod) {
  Server server = MakeServer("unitscope");
  // The handler itself makes no difference between methods: even for HEAD it writes the full body.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    http::HttpResponse response = Answer(
        [&](const http::ResponseWriter& w) { server.healthzHandler(Get("/healthz", method), w); });
    EXPECT_EQ(response.status, 200u) << method;
    EXPECT_EQ(response.Get("Content-Type"), "application/json");
    EXPECT_EQ(response.body,
              "{\"status\":\"ok\",\"message\":\"unitscope is running normally.\"}\n");
  }
}

TEST(HealthzTest, EncodingFailureIsLoggedAndAnswered500) {
  // The byte 0xff is not valid UTF-8, so the JSON library refuses the message. It begins with the
  // name, and "bad" fills the indexes 0 to 2, hence index 3 in the logged error.
  Server server = MakeServer("bad\xff name");
  // Must exist before the request is made, or the handler's log line would be missed.
  test::LogCapture log;
  http::HttpResponse response = Answer(
      [&](const http::ResponseWriter& w) { server.healthzHandler(Get("/healthz", "POST"), w); });
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Internal Server Error\n");
  EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8");
  // The error goes with the method and the path; the log file's format leaves it out.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "Failed to encode healthz response error=[json.exception.type_error.316] "
                "invalid UTF-8 byte at index 3: 0xFF method=POST path=/healthz"});
}

TEST(MetricsPathTest, RefusesPathsThatCannotServe) {
  struct Case {
    const char* path;
    const char* error;  // empty: accepted
  } cases[] = {
      {"/metrics", ""},
      {"/probe", ""},
      {"/metrics/", ""},
      {"", "invalid metrics path \"\": must not be empty"},
      {"metrics", "invalid metrics path \"metrics\": must begin with \"/\""},
      {"/", "invalid metrics path \"/\": already used by another route"},
      {"/healthz", "invalid metrics path \"/healthz\": already used by another route"},
      {"/favicon.ico", "invalid metrics path \"/favicon.ico\": already used by another route"},
  };
  for (const Case& c : cases) {
    Status valid = ValidateMetricsPath(c.path);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(valid.ok()) << c.path;
    } else {
      // Stops the test here on an accepted path, because the error below may only be read from a
      // refused one.
      ASSERT_FALSE(valid.ok()) << c.path;
      EXPECT_EQ(valid.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace unitscope::server
