/*
 * Serves the icon built into the program: the bytes become one shared string, and each answer
 * carries its own copy of the handler's body.
 */
#include "server/favicon.h"

namespace unitscope::server {
namespace {

// Drawn at build time by tools/draw_icon.cpp.
constexpr unsigned char kIcon[] = {
#include "favicon.ico.inc"
};

}  // namespace

const std::string& IconBytes() {
  // The explicit size keeps zero bytes, which would otherwise end the string early.
  static const std::string icon(reinterpret_cast<const char*>(kIcon), sizeof kIcon);
  return icon;
}

void favicon::ServeHTTP(const HttpRequest&, const ResponseWriter& writer) const {
  HttpResponse response;
  response.Set("Content-Type", "image/x-icon");
  response.body = body;
  writer.Send(std::move(response));
}

}  // namespace unitscope::server
