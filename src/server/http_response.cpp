/*
 * Edits and looks up an answer's headers, which stay a plain list in insertion order and are
 * searched from the front.
 */
#include "server/http_response.h"

#include <strings.h>

#include <algorithm>

namespace unitscope::server {
namespace {

// Lengths are compared first, so "Date" does not match the start of "Date-X".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HttpResponse::Set(std::string_view name, std::string value) {
  // `name` must not view a header of this same answer, since Del may destroy it before it is
  // copied.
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

}  // namespace unitscope::server
