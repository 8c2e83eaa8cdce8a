#pragma once

#include <chrono>
#include <string>

#include "http/http_message.h"

namespace unitscope::http {

// How an answer goes out on its connection.
struct Framing {
  bool head = false;        // a HEAD request: the body is left out, its length is sent
  bool keep_alive = false;  // the request allows another one on the connection
  unsigned version = 11;    // the request's HTTP version, 10 or 11
};

// An answer in the form it is sent: the status line and header block, then the body.
struct WireResponse {
  std::string head;
  std::string body;
  bool keep_alive = false;  // false when the connection closes after it
};

// Adds "Date", "Content-Length" and, where needed, "Connection" to the handler's answer. An answer
// that cannot go out as it is (a status out of range, a field that is too long or holds a line
// break) is replaced by a plain 500: a handler fault must not split or break the stream. A
// handler's "Connection: close" closes the connection after the answer.
WireResponse ToWire(HttpResponse response, const Framing& framing);

// IMF-fixdate, as in "Date" headers: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace unitscope::http
