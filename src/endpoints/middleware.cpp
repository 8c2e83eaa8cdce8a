/*
 * Runs a request through a chain of middlewares that stops at the first one to answer.
 */
#include "endpoints/middleware.h"

namespace unitscope::endpoints {

void Request::Fail(unsigned code) const {
  http::HttpResponse response;
  response.status = code;
  response.Set("Content-Type", "text/html");
  if (Error) response.body = Error->text;
  ResponseWriter.Send(std::move(response));
}

bool RunMiddlewares(const std::vector<HandlerFunc>& handlers, const http::HttpRequest& request,
                    const http::ResponseWriter& writer) {
  if (handlers.empty()) return true;
  Request record{request, writer, std::nullopt, handlers};
  for (const HandlerFunc& middleware : handlers) {
    middleware(record);
    // The middleware answers through the record's copy of the writer, so this check relies on
    // copies sharing their sent state.
    if (writer.Sent()) return false;
  }
  return true;
}

}  // namespace unitscope::endpoints
