/*
 * Checks how ToWire turns a handler's response and the framing of its request into the head and
 * body to send. ToWire writes Content-Length from the real body, settles keep-alive from both the
 * framing and the handler's Connection field, and drops or alters fields that would break the
 * head. An answer it cannot send is swapped for a plain 500. The tests compare whole heads, so
 * field order counts; only the server's own Date is cut out first.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace unitscope::http {
namespace {

HttpResponse Answer(unsigned status, Headers headers, std::string body = "body") {
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// The head without the Date line that the server adds, which changes every second.
std::string WithoutDate(const std::string& head) {
  // The server's own Date is told by its " GMT" ending; a handler's "then" has none and stays in
  // for the comparison.
  size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos || head.find(" GMT\r\n", at) == std::string::npos) return head;
  // Keeps the CRLF that ends the line before Date, then drops everything through Date's own CRLF.
  at += 2;
  return head.substr(0, at) + head.substr(head.find("\r\n", at) + 2);
}

TEST(ResponseHeadTest, FramesTheAnswer) {
  // The cases below give the members in this order: {true, true, 11} is a HEAD request over
  // HTTP/1.1 that may stay open.
  const Framing keep{.head = false, .keep_alive = true, .version = 11};
  struct Case {
    std::string name;
    HttpResponse response;
    Framing framing;
    // Each CR or LF in a value becomes one space, so a CRLF leaves two. While the connection stays
    // open, HTTP/1.1 gets no Connection field and HTTP/1.0 gets keep-alive.
    std::string head;
    std::string body;
    bool keep_alive;
  } cases[] = {
      {"plain", Answer(200, {{"Content-Type", "text/plain"}}), keep,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n", "body", true},
      {"HEAD keeps the length, drops the body",
       Answer(200, {}),
       {true, true, 11},
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n",
       "",
       true},
      {"HTTP/1.0 is told it may go on",
       Answer(200, {}),
       {false, true, 10},
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n",
       "body",
       true},
      {"closing",
       Answer(404, {}, ""),
       {false, false, 11},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "",
       false},
      {"handler closes", Answer(400, {{"connection", "Close"}}, ""), keep,
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "", false},
      {"handler's length and date are replaced or kept",
       Answer(200, {{"Content-Length", "99"}, {"Date", "then"}}), keep,
       "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 4\r\n\r\n", "body", true},
      {"unknown status", Answer(299, {}, ""), keep,
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n", "", true},
      // A line break in a value must not start a field or a body of its own.
      {"line breaks in a value", Answer(301, {{"Location", "/a\r\nSet-Cookie: x\r\n\r\nhi"}}, ""),
       keep,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a  Set-Cookie: x    hi\r\n"
       "Content-Length: 0\r\n\r\n",
       "", true},
      {"field name that is no token", Answer(200, {{"Bad Name", "1"}, {"", "2"}, {"A\r\nB", "3"}}),
       keep, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "body", true},
      // What cannot be sent as it is becomes a plain 500.
      {"value too long", Answer(301, {{"Location", std::string(kMaxFieldBytes + 1, 'a')}}), keep,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n\r\n",
       "Internal Server Error\n", true},
      {"status out of range", Answer(1000, {}), keep,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n\r\n",
       "Internal Server Error\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireResponse wire = ToWire(c.response, c.framing);
    EXPECT_EQ(WithoutDate(wire.head), c.head);
    EXPECT_EQ(wire.body, c.body);
    EXPECT_EQ(wire.keep_alive, c.keep_alive);
    // WithoutDate returns a head that has no Date unchanged, so a missing Date would pass the
    // comparison above and needs its own check.
    if (!c.response.Get("Date")) {
      EXPECT_TRUE(wire.head.find("\r\nDate: ") != std::string::npos);
    }
  }
}

}  // namespace
}  // namespace unitscope::http
