/*
 * Cuts before quoting, so the limit counts the client's raw bytes and escapes may lengthen the
 * result.
 */
#include "logging/client_text.h"

#include <fmt/format.h>

#include "common/go_text.h"

namespace unitscope::logging {

std::string ClientText(std::string_view text) {
  if (text.size() <= kClientTextBytes) return GoQuote(text);
  return fmt::format("{}... ({} bytes)", GoQuote(text.substr(0, kClientTextBytes)), text.size());
}

}  // namespace unitscope::logging
