/*
 * Answers a refused request with the given code; without an Error no body is set.
 */
#include "server/request.h"

namespace unitscope::server {

void Request::Fail(unsigned code) const {
  HttpResponse response;
  response.status = code;
  response.Set("Content-Type", "text/html");
  if (Error) response.body = Error->text;
  ResponseWriter.Send(std::move(response));
}

}  // namespace unitscope::server
