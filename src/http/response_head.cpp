/*
 * Turns a handler's response into the bytes to send. ToWire first swaps an unsendable response for
 * a plain 500, then settles whether the connection stays open, and from that writes the status
 * line, the handler's fields and the framing fields. Length and connection fields come from here
 * alone, so a handler cannot contradict the real body or the connection's fate.
 */
#include "http/response_head.h"

#include <strings.h>

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <ctime>

#include "http/http_message.h"

namespace unitscope::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is no token either, and would put a bare colon at the start of a line.
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool Sendable(const HttpResponse& response) {
  // The status line has room for exactly three digits.
  if (response.status < 100 || response.status > 999) return false;
  for (const auto& [name, value] : response.headers) {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return false;
  }
  return true;
}

std::string_view Reason(unsigned status) {
  auto known = boost::beast::http::int_to_status(status);
  // An empty result makes ToWire write a substitute text, so 299 goes out as "HTTP/1.1 299 status
  // code 299".
  if (known == boost::beast::http::status::unknown) return {};
  auto reason = boost::beast::http::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

void AppendField(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  // As Go does: a line break in a value would end the field early and let the rest pass as
  // fields or a body of its own.
  for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
  head += "\r\n";
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

WireResponse ToWire(HttpResponse response, const Framing& framing) {
  if (!Sendable(response)) response = PlainError(500, "Internal Server Error");
  WireResponse wire;
  wire.keep_alive = framing.keep_alive;
  // The handler can only turn keep-alive off; it cannot keep open a connection that the request
  // wants closed.
  if (auto connection = response.Get("Connection"); connection && SameName(*connection, "close")) {
    wire.keep_alive = false;
  }

  std::string_view reason = Reason(response.status);
  wire.head = reason.empty() ? fmt::format("HTTP/1.1 {:03} status code {}\r\n", response.status,
                                           response.status)
                             : fmt::format("HTTP/1.1 {:03} {}\r\n", response.status, reason);
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    if (SameName(name, "Content-Length") || SameName(name, "Connection")) continue;
    // A field with a malformed name is left out and the rest still goes: a space, colon or line
    // break in a name would change how the header is read.
    if (!IsFieldName(name)) continue;
    has_date = has_date || SameName(name, "Date");
    AppendField(wire.head, name, value);
  }
  if (!has_date) AppendField(wire.head, "Date", FormatHttpDate(std::chrono::system_clock::now()));
  // Must come before the body is moved out below; for HEAD this is the length of the body that is
  // left out.
  AppendField(wire.head, "Content-Length", std::to_string(response.body.size()));
  if (!wire.keep_alive) {
    // HTTP/1.1 connections persist by default, so only closing is announced there, while an
    // HTTP/1.0 client must be told that its connection stays open.
    AppendField(wire.head, "Connection", "close");
  } else if (framing.version == 10) {
    AppendField(wire.head, "Connection", "keep-alive");
  }
  wire.head += "\r\n";
  if (!framing.head) wire.body = std::move(response.body);
  return wire;
}

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  // Names spelled out: the C library's would follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // gmtime_r fills this local struct rather than shared storage, so several threads can format
  // dates at once.
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_wday counts from Sunday and tm_mon from January, both starting at 0 as the tables do;
  // tm_year counts from 1900, so 106 prints as 2006.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace unitscope::http
