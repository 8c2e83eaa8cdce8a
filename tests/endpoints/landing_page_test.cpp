/*
 * Checks what clients receive from the landing page, the favicon and a failed request. The page
 * tests build a page with NewLandingPage, make sure that succeeded, then search the HTML for
 * fragments or compare all of it with a golden file. The serving tests run a handler inside
 * Answer, which hands back the response so that its status, headers and body can be compared. The
 * icon is decoded from its raw bytes with Little.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "endpoints/landing_page.h"
#include "endpoints/middleware.h"
#include "http/http_message.h"
#include "logging/formatter.h"
#include "logging/logger.h"
#include "metrics/prometheus_registry.h"
#include "support/golden.h"
#include "support/http_exchange.h"
#include "support/log_capture.h"

namespace unitscope::endpoints {
namespace {

using test::Answer;
using test::Get;

TEST(LandingPageTest, RendersNameLinksAndVersion) {
  auto page = NewLandingPage("", "unitscope", {{"/probe", "Metrics"}, {"/healthz", "Health Check"}},
                             "1.0.0");
  // A failed result holds no page, so the test has to stop here before page->Page() is read.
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
  // Links must keep the order of the list passed in; a smaller offset means earlier in the HTML.
  EXPECT_LT(metrics, health);
  EXPECT_NE(html.find("<style>" + LandingPageStyle() + "</style>"), std::string::npos);
}

TEST(LandingPageTest, WholePageAsSetUpBuildsIt) {
  auto page = NewLandingPage("", "unitscope",
                             {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  ASSERT_TRUE(page.ok());
  // UNITSCOPE_TESTS_DIR must expand to a string literal, because it is joined to the path by
  // literal concatenation.
  test::ExpectGolden(page->Page(), UNITSCOPE_TESTS_DIR "/endpoints/golden/landing_page.html");
}

TEST(LandingPageTest, InsertsValuesUnescapedAndCustomStyleUnchanged) {
  auto page = NewLandingPage("h1 { color: red; }", "<b>x</b>", {{"/a?b=1&c=\"2\"", "A&B"}}, "v<1>");
  ASSERT_TRUE(page.ok());
  const std::string& html = page->Page();
  EXPECT_NE(html.find("<style>h1 { color: red; }</style>"), std::string::npos);
  EXPECT_NE(html.find("<title><b>x</b></title>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/a?b=1&c=\"2\"\">A&B</a>"), std::string::npos);
  EXPECT_NE(html.find("Version: v<1>"), std::string::npos);
  // The built-in style contains gradientShift, so its absence shows that a custom style replaces
  // that sheet instead of being added to it.
  EXPECT_EQ(html.find("gradientShift"), std::string::npos);
}

TEST(LandingPageTest, BuiltInStyleCarriesBothPasses) {
  const std::string& css = LandingPageStyle();
  // The two pulse entries differ only in duration, so finding one does not satisfy the other.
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
    // The match is on the exact path: even a trailing slash, as in /metrics/, gives 404 from this
    // handler.
    unsigned status;
  } cases[] = {{"/", 200}, {"/index.html", 404}, {"/healthz/", 404}, {"/metrics/", 404}};
  for (const Case& c : cases) {
    http::HttpResponse response =
        Answer([&](const http::ResponseWriter& w) { page->ServeHTTP(Get(c.path), w); });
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

// Reads `size` bytes at `at` as a little-endian number, starting from the highest byte: 20 00
// gives 0x00, then 0x00 << 8 | 0x20 = 32. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended where char is signed. `size` may be at most 4, and the caller must make sure the
// range lies within `bytes`.
uint32_t Little(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TEST(FaviconTest, IsOne32x32IconWithAlpha) {
  favicon icon;
  http::HttpResponse response =
      Answer([&](const http::ResponseWriter& w) { icon.ServeHTTP(Get("/favicon.ico"), w); });
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.Get("Content-Type"), "image/x-icon");
  const std::string& ico = response.body;
  // File header, directory entry, bitmap header, four bytes per pixel, then a mask of 4 bytes per
  // row: 4286 bytes in all. This must be an ASSERT, since the reads below index into the body
  // unchecked.
  ASSERT_EQ(ico.size(), 6u + 16 + 40 + 32 * 32 * 4 + 32 * 4);
  EXPECT_EQ(Little(ico, 0, 2), 0u);    // reserved
  EXPECT_EQ(Little(ico, 2, 2), 1u);    // icon
  EXPECT_EQ(Little(ico, 4, 2), 1u);    // one image
  EXPECT_EQ(Little(ico, 6, 1), 32u);   // width
  EXPECT_EQ(Little(ico, 7, 1), 32u);   // height
  EXPECT_EQ(Little(ico, 12, 2), 32u);  // bits per pixel
  // The image data is everything after the 6 + 16 bytes of headers, 4286 - 22 = 4264 bytes, and so
  // starts at offset 22.
  EXPECT_EQ(Little(ico, 14, 4), ico.size() - 22);
  EXPECT_EQ(Little(ico, 18, 4), 22u);
  EXPECT_EQ(Little(ico, 22, 4), 40u);  // BITMAPINFOHEADER
  EXPECT_EQ(Little(ico, 30, 4), 64u);  // image and mask
  auto alpha = [&](int x, int y) {
    // Pixels start at 22 + 40 = 62 and rows are stored bottom-up, hence 31 - y. Alpha is the last
    // of a pixel's four bytes: (0, 0) is at 62 + 31 * 32 * 4 + 3 = 4033.
    return static_cast<uint8_t>(ico[62 + ((31 - y) * 32 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha(0, 0), 0);      // transparent corner
  EXPECT_EQ(alpha(16, 16), 255);  // opaque centre
}

TEST(RequestTest, FailAnswersErrorTextAsHtml) {
  http::HttpRequest http = Get("/metrics");
  http::HttpResponse response = Answer([&](const http::ResponseWriter& w) {
    // Fail takes only the status; the body comes from the error already stored in the request, so
    // that has to be set first.
    Request request{http, w, unitscope::Error{"rate limited"}, {}};
    request.Fail(429);
  });
  EXPECT_EQ(response.status, 429u);
  EXPECT_EQ(response.Get("Content-Type"), "text/html");
  EXPECT_EQ(response.body, "rate limited");
}

}  // namespace
}  // namespace unitscope::endpoints
