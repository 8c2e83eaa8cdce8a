#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "common/result.h"
#include "http/http_message.h"
#include "http/response_writer.h"

namespace unitscope::endpoints {

struct Request;

// A request middleware. It refuses a request by answering it through the Request; a request
// that a middleware answered goes no further.
using HandlerFunc = std::function<void(Request&)>;

// What a middleware works on.
struct Request {
  // Not `Request`: a member may not carry its class's name once the class has a constructor.
  const http::HttpRequest& http_request;
  http::ResponseWriter ResponseWriter;
  std::optional<unitscope::Error> Error;
  // The whole chain the request runs through, owned by the server and never copied per request.
  const std::vector<HandlerFunc>& handlers;

  // Answers with the code and the text of Error, as HTML, without a line break.
  void Fail(unsigned code) const;
};

// Runs the middlewares in list order on one Request; true when none of them answered, so the
// request may go on to its route.
bool RunMiddlewares(const std::vector<HandlerFunc>& handlers, const http::HttpRequest& request,
                    const http::ResponseWriter& writer);

}  // namespace unitscope::endpoints
