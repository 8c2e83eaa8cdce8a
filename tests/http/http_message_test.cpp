#include "http/http_message.h"

#include <gtest/gtest.h>

#include <optional>

namespace unitscope::http {
namespace {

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

}  // namespace
}  // namespace unitscope::http
