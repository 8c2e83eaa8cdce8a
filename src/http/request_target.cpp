/*
 * Sorts a request target by its form and reduces it to a decoded path and a raw query. Origin-form
 * and absolute-form targets both end in SplitPathAndQuery, the latter after its scheme and
 * authority are cut off.
 */
#include "http/request_target.h"

#include <cctype>

#include "http/url_path.h"

namespace unitscope::http {
namespace {

// Length of a leading "scheme://", or 0.
size_t SchemePrefix(std::string_view target) {
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
  size_t i = 1;
  while (i < target.size()) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  if (target.substr(i, 3) != "://") return 0;
  return i + 3;
}

Result<RequestTarget> SplitPathAndQuery(std::string_view rest) {
  size_t question = rest.find('?');
  // Splitting before decoding keeps an escaped "%3F" in the path. Without a question mark, substr
  // takes everything.
  std::string_view raw_path = rest.substr(0, question);
  RequestTarget result;
  if (question != std::string_view::npos) result.raw_query = std::string(rest.substr(question + 1));
  auto path = UnescapePath(raw_path);
  if (!path) return path.error();
  result.path = std::move(*path);
  return result;
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target) {
  if (target == "*") return RequestTarget{"*", ""};
  if (!target.empty() && target.front() == '/') return SplitPathAndQuery(target);
  if (size_t prefix = SchemePrefix(target); prefix > 0) {
    std::string_view rest = target.substr(prefix);
    size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) return RequestTarget{};
    return SplitPathAndQuery(rest.substr(path_start));
  }
  if (method == "CONNECT" && !target.empty()) return RequestTarget{};
  return Error{"invalid request URI"};
}

}  // namespace unitscope::http
