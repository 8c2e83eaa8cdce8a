// What answers a request before its route does (the login, the rate limiter, the router) and
// which of all the answers the exporter's own figures count.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/web_config_watcher.h"
#include "endpoints/http_metrics.h"
#include "endpoints/rate_limiter.h"
#include "http/http_message.h"
#include "http/router.h"
#include "server/server.h"
#include "support/bcrypt_hash.h"
#include "support/child_process.h"
#include "support/http_exchange.h"
#include "support/recording_sink.h"

namespace unitscope::server {
namespace {

using test::Bcrypt;

using namespace std::chrono_literals;

// Sends a fixed list of requests through the full chain of login, rate limiter and router, then
// compares the counters with what was answered. The fixture writes a web configuration with one
// user and one response header and opens it; the test builds a router, a limiter and the counters
// around it. The requests share one limiter, so their order decides which of them finds it empty.
// Every answer is checked for its status and the configured header before the counters are read.
constexpr char kNoLogin[] = "";
constexpr char kGoodLogin[] = "Basic YWxpY2U6c2VjcmV0";   // alice:secret
constexpr char kWrongLogin[] = "Basic YWxpY2U6d3Jvbmc=";  // alice:wrong

http::HttpRequest Get(std::string path, const std::string& authorization) {
  http::HttpRequest request;
  request.method = "GET";
  // The target takes its copy before the path is moved from; the other way round it would copy a
  // moved-from string.
  request.target = path;
  request.path = std::move(path);
  // An empty login leaves the header out altogether, which is a different request from one with an
  // empty header value.
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  return request;
}

using test::Answer;
using test::Send;

// The route behind the login: answers 200 and counts how often it was reached.
struct Route {
  // Each handler captures its own reference to the count, so it stays valid after a temporary
  // Route, as in Route().Get(), is gone.
  std::shared_ptr<int> reached = std::make_shared<int>(0);
  http::Handler Get() const {
    return [reached = reached](const http::HttpRequest&, const http::ResponseWriter& writer) {
      ++*reached;
      writer.Send(http::HttpResponse{});
    };
  }
};

class RequestChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unnamed stream is destroyed at the end of this statement, so the file is complete and
    // closed before Open is called on it.
    std::ofstream(dir_.path() + "/web.yml")
        << "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
           "basic_auth_users:\n  alice: "
        << Bcrypt("secret") << "\n";
    auto opened = access::WebConfigWatcher::Open(dir_.path() + "/web.yml");
    // A fatal failure here keeps the test body from running with an empty web_.
    ASSERT_TRUE(opened) << opened.error().text;
    web_ = *opened;
  }

  test::TempDir dir_;
  std::shared_ptr<access::WebConfigWatcher> web_;
};

// Every answer the chain gives is counted, whichever layer gives it, under the route the path
// falls under.
TEST_F(RequestChainTest, EveryAnswerIsCountedWithItsCodeAndRoute) {
  auto router = std::make_shared<http::Router>();
  // Shared with the handler of /metrics, so one route can answer 200 for one case and 503 for the
  // next.
  auto busy = std::make_shared<bool>(false);
  ASSERT_TRUE(router
                  ->Handle("/metrics",
                           [busy](const http::HttpRequest&, const http::ResponseWriter& writer) {
                             writer.Send(*busy ? http::PlainError(503, "exporter busy")
                                               : http::HttpResponse{});
                           })
                  .ok());
  ASSERT_TRUE(router->Handle("/healthz", Route().Get()).ok());
  ASSERT_TRUE(router
                  ->Handle("/",
                           [](const http::HttpRequest&, const http::ResponseWriter& writer) {
                             writer.Send(http::PlainError(404, "404 page not found"));
                           })
                  .ok());
  auto limiter = endpoints::NewRateLimiter(std::chrono::hours(1), 4);
  ASSERT_TRUE(limiter) << limiter.error().text;
  auto counts = std::make_shared<endpoints::HttpMetrics>();
  http::Handler chain =
      RequestChain(router, {endpoints::RateLimitMiddleware(*limiter)}, web_, counts);

  struct Case {
    const char* path;
    const char* login;
    bool busy;
    unsigned code;
  } cases[] = {
      {"/metrics", kNoLogin, false, 401},
      {"/metrics", kWrongLogin, false, 401},
      // The bucket of four tokens: only logged-in requests take one.
      {"/metrics", kGoodLogin, false, 200},
      {"/metrics", kGoodLogin, true, 503},
      {"/no-such-page", kGoodLogin, false, 404},
      {"/a/../healthz", kGoodLogin, false, 301},
      {"/healthz", kGoodLogin, false, 429},
  };
  // The two 401 answers leave the bucket at four; the 200, 503, 404 and 301 then take one token
  // each, and the seventh request finds none and gets 429.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.login);
    *busy = c.busy;
    auto answer = Send(chain, Get(c.path, c.login));
    const http::HttpResponse response = Answer(answer);
    EXPECT_EQ(response.status, c.code);
    // The header is expected on refusals too, not just on what a route sends.
    EXPECT_EQ(response.Get("X-Frame-Options"), "deny");
  }

  metrics::testing::RecordingSink sink;
  counts->Collect(sink);
  std::map<std::pair<std::string, std::string>, double> counted;
  for (const auto& sample : sink.samples) {
    if (sample.desc->name != "unitscope_http_requests_total") continue;
    counted[{sample.label_values.at(0), sample.label_values.at(1)}] = sample.value;
  }
  // The path /a/../healthz counts under "/", because the raw path is matched and it does not start
  // with /healthz. The counts add up to the seven cases.
  const std::map<std::pair<std::string, std::string>, double> expected = {
      {{"/metrics", "401"}, 2}, {{"/metrics", "200"}, 1}, {{"/metrics", "503"}, 1},
      {{"/", "404"}, 1},        {{"/", "301"}, 1},        {{"/healthz", "429"}, 1},
  };
  // Comparing whole maps also fails on a series nobody expected.
  EXPECT_EQ(counted, expected);
}

}  // namespace
}  // namespace unitscope::server
