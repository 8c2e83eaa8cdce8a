#pragma once

#include <chrono>
#include <future>
#include <memory>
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

// Sends the request through the handler; the answer arrives through the future, from whichever
// thread gives it.
inline std::future<http::HttpResponse> Send(const http::Handler& handler,
                                            const http::HttpRequest& request) {
  auto answered = std::make_shared<std::promise<http::HttpResponse>>();
  auto future = answered->get_future();
  handler(request, http::ResponseWriter([answered](http::HttpResponse response) {
            answered->set_value(std::move(response));
          }));
  return future;
}

// The answer of a Send, waited for ten seconds at most.
inline http::HttpResponse Answer(std::future<http::HttpResponse>& future) {
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

}  // namespace unitscope::test
