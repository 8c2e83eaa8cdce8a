/*
 * Checks the way from a request target to the handler that answers it. ParseRequestTarget splits a
 * target into a decoded path and a raw query; the router then cleans the path and either redirects
 * to the clean form, escaped again, or calls the handler of the best matching pattern. Around this
 * stand the refusals: targets that don't parse, redirects too long to send, "*", unknown paths and
 * bad patterns. The router tests build requests by hand, so the path they give is already decoded.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request_target.h"
#include "http/url_path.h"

namespace unitscope::http {
namespace {

HttpRequest MakeRequest(std::string method, std::string path, std::string query = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.raw_query = std::move(query);
  return request;
}

HttpResponse Serve(const Router& router, const HttpRequest& request) {
  // The callback writes to this local by reference, so the router has to answer before ServeHTTP
  // returns. The check fails if it does not, and value_or lets the test go on with an empty
  // response.
  std::optional<HttpResponse> answer;
  router.ServeHTTP(request, ResponseWriter([&](HttpResponse response) { answer = response; }));
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(HttpResponse{});
}

Handler Named(std::string name) {
  return [name](const HttpRequest& request, const ResponseWriter& writer) {
    HttpResponse response;
    // Shows both which route was chosen and the path its handler saw, as in "/ /index.html".
    response.body = name + " " + request.path;
    writer.Send(response);
  };
}

// The exporter's routes plus a subtree route.
Router ExporterRoutes() {
  Router router;
  // "/" and "/sub/" end in a slash and so take whatever lies below them; the other patterns match
  // just one path.
  for (std::string pattern : {"/metrics", "/healthz", "/", "/favicon.ico", "/sub/"}) {
    EXPECT_TRUE(router.Handle(pattern, Named(pattern)).ok());
  }
  return router;
}

TEST(CleanPathTest, ResolvesLikeGo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/b/..//", "/a/"},
      {"metrics", "/metrics"},
      {"*", "/*"},
      {"/...", "/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  // A ".." at the root is dropped, a trailing slash survives, and a missing leading one is added:
  // "/a/b/..//" steps back to "/a/".
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(UnescapePathTest, DecodesOrRefuses) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"/metrics", "/metrics"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/%2Fx%2e", "//x."},
      {"/%e2%82%AC", "/\xe2\x82\xac"},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    // A "+" stays, since it stands for a space only in queries. An escape needs two hex digits, of
    // either case.
    auto decoded = UnescapePath(c.in);
    ASSERT_EQ(decoded.ok(), c.out.has_value()) << c.in;
    if (c.out) {
      EXPECT_EQ(*decoded, *c.out) << c.in;
    }
  }
  EXPECT_EQ(UnescapePath("/%zz").error().text, "invalid URL escape \"%zz\"");
}

TEST(EscapePathTest, KeepsPathCharacters) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // Works on a decoded path, so a "%" in it becomes %25; a path that is already escaped would be
  // escaped twice.
  EXPECT_EQ(EscapePath("/a b?c#d%\"<\xc3\xa9"), "/a%20b%3Fc%23d%25%22%3C%C3%A9");
}

TEST(RequestTargetTest, ReadsEveryForm) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    // An accepted target can still have an empty path: CONNECT names only a host and port, and an
    // absolute URL may end after the port.
    const char* path;
    const char* query;
  } cases[] = {
      {"GET", "/metrics", true, "/metrics", ""},
      {"GET", "/metrics?a=1&b=%20", true, "/metrics", "a=1&b=%20"},
      {"GET", "/a%2Fb?", true, "/a/b", ""},
      {"GET", "http://127.0.0.1:9078/healthz?x", true, "/healthz", "x"},
      {"GET", "http://127.0.0.1:9078", true, "", ""},
      {"OPTIONS", "*", true, "*", ""},
      {"CONNECT", "127.0.0.1:9078", true, "", ""},
      {"GET", "metrics", false, "", ""},
      {"GET", "/bad%zz", false, "", ""},
  };
  for (const Case& c : cases) {
    auto target = ParseRequestTarget(c.method, c.target);
    ASSERT_EQ(target.ok(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->raw_query, c.query) << c.target;
  }
}

TEST(RouterTest, MostSpecificRouteWinsForEveryMethod) {
  Router router = ExporterRoutes();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/metrics", "/metrics /metrics"},
      {"POST", "/healthz", "/healthz /healthz"},
      {"HEAD", "/favicon.ico", "/favicon.ico /favicon.ico"},
      {"DELETE", "/", "/ /"},
      {"GET", "/index.html", "/ /index.html"},
      {"GET", "/healthz/", "/ /healthz/"},
      {"GET", "/metrics/", "/ /metrics/"},
      {"GET", "/metricsx", "/ /metricsx"},
      {"GET", "/sub/", "/sub/ /sub/"},
      {"PUT", "/sub/a/b", "/sub/ /sub/a/b"},
  };
  // The method plays no part in the choice. "/sub/a/b" fits "/" and "/sub/", and the longer
  // pattern wins; "/healthz/" is not "/healthz" and falls to "/".
  for (const Case& c : cases) {
    HttpResponse response = Serve(router, MakeRequest(c.method, c.path));
    EXPECT_EQ(response.status, 200u) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

TEST(RouterTest, RedirectsToCleanPathKeepingTheQuery) {
  Router router = ExporterRoutes();
  struct Case {
    const char* path;
    const char* query;
    // "/sub" has no route of its own but "/sub/" does, so a slash is added although "/" would
    // match. In the query, non-ASCII bytes are escaped with lower-case digits, while a %20 or []
    // already there passes unchanged.
    const char* location;
  } cases[] = {
      {"/a/../healthz", "", "/healthz"},
      {"//healthz", "", "/healthz"},
      {"/./metrics", "name[]=a&b=%20", "/metrics?name[]=a&b=%20"},
      {"/x/./", "", "/x/"},
      {"/sub", "", "/sub/"},
      {"/sub", "q=1", "/sub/?q=1"},
      {"/sub/../sub", "", "/sub/"},
      {"/a b/../c d", "", "/c%20d"},
      {"/a/..", "x=\xc3\xa9", "/?x=%c3%a9"},
  };
  for (const Case& c : cases) {
    HttpResponse response = Serve(router, MakeRequest("GET", c.path, c.query));
    EXPECT_EQ(response.status, 301u) << c.path;
    EXPECT_EQ(response.Get("Location"), c.location) << c.path;
    EXPECT_EQ(response.Get("Content-Type"), "text/html; charset=utf-8") << c.path;
  }
}

TEST(RouterTest, RedirectBodyDependsOnMethod) {
  Router router = ExporterRoutes();
  struct Case {
    const char* method;
    // GET gets a link as its body, HEAD the same content type without the body, and POST neither.
    // In the link, quotes and ampersands become HTML entities, while Location keeps them plain.
    std::optional<std::string> content_type;
    std::string body;
  } cases[] = {
      {"GET", "text/html; charset=utf-8",
       "<a href=\"/healthz?a=1&amp;b=&#34;2&#34;\">Moved Permanently</a>.\n\n"},
      {"HEAD", "text/html; charset=utf-8", ""},
      {"POST", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    HttpResponse response = Serve(router, MakeRequest(c.method, "/a/../healthz", "a=1&b=\"2\""));
    EXPECT_EQ(response.status, 301u) << c.method;
    EXPECT_EQ(response.Get("Location"), "/healthz?a=1&b=\"2\"") << c.method;
    EXPECT_EQ(response.Get("Content-Type"), c.content_type) << c.method;
    EXPECT_EQ(response.body, c.body) << c.method;
  }
}

TEST(RouterTest, RedirectThatCannotBeSentIsRefused) {
  Router router = ExporterRoutes();
  struct Case {
    std::string path;
    std::string query;
    // The length is judged on the finished Location, not on the path received: with "/.." the
    // 22000 bytes vanish and "/" is left, with "//x" they stay and make 66003 bytes.
    unsigned status;
  } cases[] = {
      // "/healthz?" and the query: just fits, and one byte too many.
      {"//healthz", std::string(kMaxFieldBytes - 9, 'q'), 301},
      {"//healthz", std::string(kMaxFieldBytes - 8, 'q'), 414},
      // Each high byte becomes three: 22000 of them make a 66 KB Location.
      {"/" + std::string(22000, '\xff') + "/..", "", 301},
      {"/" + std::string(22000, '\xff') + "//x", "", 414},
  };
  for (const Case& c : cases) {
    HttpResponse response = Serve(router, MakeRequest("GET", c.path, c.query));
    EXPECT_EQ(response.status, c.status) << c.path.size() << " " << c.query.size();
    if (c.status == 414) {
      EXPECT_EQ(response.body, "414 Request URI Too Long\n");
      EXPECT_EQ(response.Get("Location"), std::nullopt);
    }
  }
}

TEST(RouterTest, AsteriskIsRefused) {
  Router router = ExporterRoutes();
  HttpRequest request = MakeRequest("GET", "*");
  request.target = "*";
  HttpResponse response = Serve(router, request);
  EXPECT_EQ(response.status, 400u);
  // ToWire heeds this field in a response and ends the connection.
  EXPECT_EQ(response.Get("Connection"), "close");
  EXPECT_EQ(response.body, "");
}

TEST(RouterTest, UnmatchedPathWithoutRootRouteIsNotFound) {
  // Built without "/", which would catch /missing before the router could answer 404 itself.
  Router router;
  ASSERT_TRUE(router.Handle("/healthz", Named("healthz")).ok());
  HttpResponse response = Serve(router, MakeRequest("GET", "/missing"));
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, ConnectIsMatchedWithoutCleaning) {
  Router router = ExporterRoutes();
  // With GET this path brings a 301 to /healthz. For CONNECT it is matched as it stands, and only
  // "/" fits.
  HttpResponse response = Serve(router, MakeRequest("CONNECT", "/a/../healthz"));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "/ /a/../healthz");
}

TEST(RouterTest, RefusesBadPatterns) {
  Router router;
  // Registered first so that the last case is a second registration, which Handle reports through
  // its Status.
  ASSERT_TRUE(router.Handle("/metrics", Named("m")).ok());
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"", "http: invalid pattern"},
      {"metrics", "http: invalid pattern metrics"},
      {"/metrics", "http: multiple registrations for /metrics"},
  };
  for (const Case& c : cases) {
    Status added = router.Handle(c.pattern, Named("x"));
    ASSERT_FALSE(added.ok()) << c.pattern;
    EXPECT_EQ(added.error().text, c.error);
  }
}

}  // namespace
}  // namespace unitscope::http
