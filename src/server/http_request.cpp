/*
 * Finds a request header by name, ignoring case; of repeated headers the first one wins.
 */
#include "server/http_request.h"

#include <strings.h>

namespace unitscope::server {

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      // Points into `headers`, so it must not outlive them.
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

}  // namespace unitscope::server
