/*
 * Passes one record along the middleware chain and stops at the first middleware that has
 * answered.
 */
#include "server/middleware.h"

namespace unitscope::server {

void Request::Fail(unsigned code) const {
  HttpResponse response;
  response.status = code;
  response.Set("Content-Type", "text/html");
  if (Error) response.body = Error->text;
  ResponseWriter.Send(std::move(response));
}

bool RunMiddlewares(const std::vector<HandlerFunc>& handlers, const HttpRequest& request,
                    const ResponseWriter& writer) {
  if (handlers.empty()) return true;
  server::Request record{request, writer, std::nullopt, handlers};
  for (const HandlerFunc& middleware : handlers) {
    middleware(record);
    // The record's writer is a copy that shares its sent flag with this one, so an answer given
    // there shows here.
    if (writer.Sent()) return false;
  }
  return true;
}

}  // namespace unitscope::server
