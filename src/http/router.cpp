#include "http/router.h"

#include <fmt/format.h>

#include "http/http_message.h"
#include "http/url_path.h"

namespace unitscope::http {
namespace {

// Location values are plain ASCII, as Go's redirect makes them.
std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out += fmt::format("%{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Status Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return Error{"http: invalid pattern"};
  if (pattern.front() != '/') return Error{fmt::format("http: invalid pattern {}", pattern)};
  if (routes_.contains(pattern)) {
    return Error{fmt::format("http: multiple registrations for {}", pattern)};
  }
  routes_.emplace(std::move(pattern), std::move(handler));
  return {};
}

const Router::Route* Router::Match(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &*exact;
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    const std::string& pattern = route.first;
    if (pattern.back() == '/' && path.starts_with(pattern) &&
        (!best || pattern.size() > best->first.size())) {
      best = &route;
    }
  }
  return best;
}

std::string_view Router::RouteOf(std::string_view path) const {
  const Route* route = Match(path);
  return route ? std::string_view(route->first) : std::string_view();
}

HttpResponse Router::Redirect(const HttpRequest& request, const std::string& path) {
  std::string location = EscapePath(path);
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  location = HexEscapeNonAscii(location);
  // Escaping can triple a path: a target that fit in the request may not fit in an answer.
  if (location.size() > kMaxFieldBytes) return PlainError(414, "414 Request URI Too Long");

  HttpResponse response;
  response.status = 301;
  response.Set("Location", location);
  // Older clients may not follow a bare 301, so GET gets a link; HEAD gets the same headers.
  if (request.method == "GET" || request.method == "HEAD") {
    response.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    response.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

void Router::ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const {
  // "*" names no resource (only OPTIONS may use it, and never reaches a route).
  if (request.target == "*") {
    HttpResponse response;
    response.status = 400;
    response.Set("Connection", "close");
    writer.Send(std::move(response));
    return;
  }
  // CONNECT carries an authority, not a path: it is matched as it stands.
  std::string path = request.method == "CONNECT" ? request.path : CleanPath(request.path);

  bool has_exact = routes_.contains(path);
  if (!has_exact && !path.empty() && path.back() != '/' && routes_.contains(path + "/")) {
    writer.Send(Redirect(request, path + "/"));
    return;
  }
  if (path != request.path) {
    writer.Send(Redirect(request, path));
    return;
  }
  if (const Route* route = Match(path)) {
    route->second(request, writer);
    return;
  }
  writer.Send(PlainError(404, "404 page not found"));
}

}  // namespace unitscope::http
