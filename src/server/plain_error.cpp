/*
 * Fills in plain-text error answers; the variant that returns one applies the in-place one to a
 * new response.
 */
#include "server/plain_error.h"

#include <string>

namespace unitscope::server {

HttpResponse PlainError(unsigned status, std::string_view message) {
  HttpResponse response;
  ReplyPlainError(response, status, message);
  return response;
}

void ReplyPlainError(HttpResponse& response, unsigned status, std::string_view message) {
  // A length set for the earlier body would not match the message replacing it.
  response.Del("Content-Length");
  response.Set("Content-Type", "text/plain; charset=utf-8");
  response.Set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body = std::string(message);
  response.body += '\n';
}

}  // namespace unitscope::server
