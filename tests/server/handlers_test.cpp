#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/formatter.h"
#include "logging/logger.h"
#include "metrics/prometheus_registry.h"
#include "server/http_message.h"
#include "server/landing_page.h"
#include "server/middleware.h"
#include "server/server.h"
#include "support/golden.h"
#include "support/log_capture.h"

namespace unitscope::server {
namespace {

HttpRequest Get(std::string path, std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

template <typename Serve>
HttpResponse Answer(Serve serve) {
  std::optional<HttpResponse> answer;
  serve(ResponseWriter([&](HttpResponse response) { answer = std::move(response); }));
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(HttpResponse{});
}

Server MakeServer(std::string name) {
  return Server(std::move(name), "1.0.0", config::DefaultConfig(),
                std::make_shared<metrics::PrometheusRegistry>(), std::make_shared<OneShotEvent>());
}

TEST(PlainErrorTest, SetsTextHeadersAndLineBreak) {
  HttpResponse response;
  response.Set("Content-Type", "application/json");
  response.Set("Content-Length", "99");
  response.Set("Content-Encoding", "gzip");
  ReplyPlainError(response, 500, "boom");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "boom\n");
  EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.Get("Content-Length"), std::nullopt);
  // Only what the caller removes goes: the metrics handler drops the encoding itself.
  EXPECT_EQ(response.Get("Content-Encoding"), "gzip");
}

TEST(HealthzTest, AnswersStatusThenMessageForAnyMethod) {
  Server server = MakeServer("unitscope");
  for (const char* method : {"GET", "POST", "HEAD"}) {
    HttpResponse response =
        Answer([&](const ResponseWriter& w) { server.healthzHandler(Get("/healthz", method), w); });
    EXPECT_EQ(response.status, 200u) << method;
    EXPECT_EQ(response.Get("Content-Type"), "application/json");
    EXPECT_EQ(response.body,
              "{\"status\":\"ok\",\"message\":\"unitscope is running normally.\"}\n");
  }
}

TEST(HealthzTest, EncodingFailureIsLoggedAndAnswered500) {
  Server server = MakeServer("bad\xff name");
  test::LogCapture log;
  HttpResponse response =
      Answer([&](const ResponseWriter& w) { server.healthzHandler(Get("/healthz", "POST"), w); });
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
      ASSERT_FALSE(valid.ok()) << c.path;
      EXPECT_EQ(valid.error().text, c.error);
    }
  }
}

TEST(LandingPageTest, RendersNameLinksAndVersion) {
  auto page = NewLandingPage("", "unitscope", {{"/probe", "Metrics"}, {"/healthz", "Health Check"}},
                             "1.0.0");
  ASSERT_TRUE(page.ok()) << page.error().text;
  const std::string& html = page->Page();
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  for (const char* part : {
           "<meta charset=\"UTF-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
           "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
           "<title>unitscope</title>",
           "<h1>unitscope</h1>",
           "<p class=\"version\">Version: 1.0.0</p>",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  size_t metrics = html.find("<li><a href=\"/probe\">Metrics</a></li>");
  size_t health = html.find("<li><a href=\"/healthz\">Health Check</a></li>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
  EXPECT_NE(html.find("<style>" + LandingPageStyle() + "</style>"), std::string::npos);
}

TEST(LandingPageTest, WholePageAsSetUpBuildsIt) {
  auto page = NewLandingPage("", "unitscope",
                             {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  ASSERT_TRUE(page.ok());
  test::ExpectGolden(page->Page(), UNITSCOPE_TESTS_DIR "/server/golden/landing_page.html");
}

TEST(LandingPageTest, InsertsValuesUnescapedAndCustomStyleUnchanged) {
  auto page = NewLandingPage("h1 { color: red; }", "<b>x</b>", {{"/a?b=1&c=\"2\"", "A&B"}}, "v<1>");
  ASSERT_TRUE(page.ok());
  const std::string& html = page->Page();
  EXPECT_NE(html.find("<style>h1 { color: red; }</style>"), std::string::npos);
  EXPECT_NE(html.find("<title><b>x</b></title>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/a?b=1&c=\"2\"\">A&B</a>"), std::string::npos);
  EXPECT_NE(html.find("Version: v<1>"), std::string::npos);
  EXPECT_EQ(html.find("gradientShift"), std::string::npos);
}

TEST(LandingPageTest, BuiltInStyleCarriesBothPasses) {
  const std::string& css = LandingPageStyle();
  for (const char* animation :
       {"gradientShift 8s infinite alternate ease-in-out", "bounce 3s infinite ease-in-out",
        "float 5s infinite", "pulse 3s infinite", "pulse 4s infinite", "fadeInDown",
        "@media (max-width: 768px)"}) {
    EXPECT_NE(css.find(animation), std::string::npos) << animation;
  }
}

TEST(LandingPageTest, ServesPageOnlyAtRoot) {
  auto page = NewLandingPage("", "unitscope", {}, "1.0.0");
  ASSERT_TRUE(page.ok());
  struct Case {
    const char* path;
    unsigned status;
  } cases[] = {{"/", 200}, {"/index.html", 404}, {"/healthz/", 404}, {"/metrics/", 404}};
  for (const Case& c : cases) {
    HttpResponse response =
        Answer([&](const ResponseWriter& w) { page->ServeHTTP(Get(c.path), w); });
    EXPECT_EQ(response.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(response.Get("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(response.body, page->Page());
    } else {
      EXPECT_EQ(response.body, "404 page not found\n");
      EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

uint32_t Little(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TEST(FaviconTest, IsOne32x32IconWithAlpha) {
  favicon icon;
  HttpResponse response =
      Answer([&](const ResponseWriter& w) { icon.ServeHTTP(Get("/favicon.ico"), w); });
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.Get("Content-Type"), "image/x-icon");
  const std::string& ico = response.body;
  ASSERT_EQ(ico.size(), 6u + 16 + 40 + 32 * 32 * 4 + 32 * 4);
  EXPECT_EQ(Little(ico, 0, 2), 0u);    // reserved
  EXPECT_EQ(Little(ico, 2, 2), 1u);    // icon
  EXPECT_EQ(Little(ico, 4, 2), 1u);    // one image
  EXPECT_EQ(Little(ico, 6, 1), 32u);   // width
  EXPECT_EQ(Little(ico, 7, 1), 32u);   // height
  EXPECT_EQ(Little(ico, 12, 2), 32u);  // bits per pixel
  EXPECT_EQ(Little(ico, 14, 4), ico.size() - 22);
  EXPECT_EQ(Little(ico, 18, 4), 22u);
  EXPECT_EQ(Little(ico, 22, 4), 40u);  // BITMAPINFOHEADER
  EXPECT_EQ(Little(ico, 30, 4), 64u);  // image and mask
  auto alpha = [&](int x, int y) {
    return static_cast<uint8_t>(ico[62 + ((31 - y) * 32 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha(0, 0), 0);      // transparent corner
  EXPECT_EQ(alpha(16, 16), 255);  // opaque centre
}

TEST(RequestTest, FailAnswersErrorTextAsHtml) {
  HttpRequest http = Get("/metrics");
  HttpResponse response = Answer([&](const ResponseWriter& w) {
    Request request{http, w, unitscope::Error{"rate limited"}, {}};
    request.Fail(429);
  });
  EXPECT_EQ(response.status, 429u);
  EXPECT_EQ(response.Get("Content-Type"), "text/html");
  EXPECT_EQ(response.body, "rate limited");
}

}  // namespace
}  // namespace unitscope::server
