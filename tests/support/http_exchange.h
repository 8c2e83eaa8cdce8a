#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "http/http_message.h"
#include "http/response_writer.h"

namespace unitscope::test {

// A request as the connection hands it to a handler, without fields.
inline http::HttpRequest Get(std::string path, std::string method = "GET") {
  http::HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// What a handler that answers before it returns sent through the writer it was given.
template <typename Serve>
http::HttpResponse Answer(Serve serve) {
  std::optional<http::HttpResponse> answer;
  serve(http::ResponseWriter([&](http::HttpResponse response) { answer = std::move(response); }));
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(http::HttpResponse{});
}

}  // namespace unitscope::test
