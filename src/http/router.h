#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "http/response_writer.h"

namespace unitscope::http {

// Routes requests as Go's ServeMux does. A pattern is an exact path, or a subtree when it ends
// in "/"; the longest matching pattern wins. Paths are cleaned first (a request for an unclean
// path is redirected to the clean one), and "/x" is redirected to "/x/" when only the subtree is
// registered. Methods play no part. A request for "*" is refused (400), as ServeMux does.
class Router {
 public:
  // Refuses an empty pattern, one not starting with "/", and a second registration of a pattern.
  Status Handle(std::string pattern, Handler handler);

  void ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const;

  // The pattern of the route that the path, as sent, falls under; empty when none does. Answers
  // the router gives itself (redirects of unclean paths) are thus told apart by route too.
  std::string_view RouteOf(std::string_view path) const;

 private:
  using Route = std::pair<const std::string, Handler>;
  const Route* Match(std::string_view path) const;
  static HttpResponse Redirect(const HttpRequest& request, const std::string& path);

  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace unitscope::http
