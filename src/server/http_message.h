#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http_request.h"

namespace unitscope::server {

// A whole answer. The server adds "Date" and "Content-Length", and leaves the body out for HEAD.
struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::optional<std::string_view> Get(std::string_view name) const;
};

// The server's standard error answer: plain text, the message and a line break.
HttpResponse PlainError(unsigned status, std::string_view message);

// Turns an answer into the plain error reply in place, keeping its other headers.
void ReplyPlainError(HttpResponse& response, unsigned status, std::string_view message);

}  // namespace unitscope::server
