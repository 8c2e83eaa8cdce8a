#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "common/result.h"
#include "server/http_message.h"
#include "server/response_writer.h"

namespace unitscope::server {

struct Request;

// A request middleware. It refuses a request by answering it through the Request; a request
// that a middleware answered goes no further.
using HandlerFunc = std::function<void(Request&)>;

// What a middleware works on.
struct Request {
  // Not `Request`: a member may not carry its class's name once the class has a constructor.
  const HttpRequest& http_request;
  server::ResponseWriter ResponseWriter;
  std::optional<unitscope::Error> Error;
  // The whole chain the request runs through, owned by the server and never copied per request.
  const std::vector<HandlerFunc>& handlers;

  // Answers with the code and the text of Error, as HTML, without a line break.
  void Fail(unsigned code) const;
};

// Runs the middlewares in list order on one Request; true when none of them answered, so the
// request may go on to its route.
bool RunMiddlewares(const std::vector<HandlerFunc>& handlers, const HttpRequest& request,
                    const ResponseWriter& writer);

}  // namespace unitscope::server
