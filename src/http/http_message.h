#pragma once

// A request and an answer as handlers see them; the wire form is the connection's business.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unitscope::http {

// The longest header field name or value read or sent. No client needs more, and it keeps what a
// handler may copy from a request into an answer within what clients take (curl: 100 KB a line).
inline constexpr size_t kMaxFieldBytes = 64 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One parsed request, as handlers see it. The body is never kept: no route reads one.
struct HttpRequest {
  std::string method;
  std::string target;     // the request target as sent
  std::string path;       // percent-decoded path, used for routing
  std::string raw_query;  // after "?", still encoded
  Headers headers;
  unsigned version = 11;  // 10 or 11
  std::string remote;     // the peer's address ("127.0.0.1", "::1"); empty when not known

  // First value of the header, names compared without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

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

}  // namespace unitscope::http
