#pragma once

#include <string>

#include "server/response_writer.h"

namespace unitscope::server {

// The program's icon: one 32x32 image at 32 bits per pixel with alpha, as a Windows .ico file.
const std::string& IconBytes();

// The handler of "/favicon.ico".
struct favicon {
  std::string body = IconBytes();

  void ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const;
};

}  // namespace unitscope::server
