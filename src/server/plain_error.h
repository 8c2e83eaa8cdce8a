#pragma once

#include <string_view>

#include "server/http_response.h"

namespace unitscope::server {

// The server's standard error answer: plain text, the message and a line break.
HttpResponse PlainError(unsigned status, std::string_view message);

// Turns an answer into the plain error reply in place, keeping its other headers.
void ReplyPlainError(HttpResponse& response, unsigned status, std::string_view message);

}  // namespace unitscope::server
