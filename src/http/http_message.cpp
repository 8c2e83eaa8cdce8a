/*
 * Looks up, replaces and removes headers by name regardless of case, and builds the plain-text
 * error answer from those operations.
 */
#include "http/http_message.h"

#include <strings.h>

#include <algorithm>
#include <string>

namespace unitscope::http {
namespace {

// The lengths are compared first because a view need not end in a null, and strncasecmp may then
// read exactly that many bytes from both.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The returned view points into the stored value, so it must not be used after that header is
// changed or removed.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void HttpResponse::Set(std::string_view name, std::string value) {
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return SameName(header.first, name); });
}

std::optional<std::string_view> HttpResponse::Get(std::string_view name) const {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& header) { return SameName(header.first, name); });
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

HttpResponse PlainError(unsigned status, std::string_view message) {
  HttpResponse response;
  ReplyPlainError(response, status, message);
  return response;
}

void ReplyPlainError(HttpResponse& response, unsigned status, std::string_view message) {
  // A length set for the earlier body would not match the message that replaces it.
  response.Del("Content-Length");
  response.Set("Content-Type", "text/plain; charset=utf-8");
  response.Set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body = std::string(message);
  response.body += '\n';
}

}  // namespace unitscope::http
