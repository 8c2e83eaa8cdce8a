/*
 * Formats the landing page once, when the handler is made, and afterwards answers each request for
 * "/" with a copy of that finished text, so serving formats nothing.
 */
#include "server/landing_page.h"

#include <fmt/format.h>

#include "server/http_response.h"
#include "server/landing_page_style.h"

namespace unitscope::server {

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  // An empty stylesheet selects the built-in one. This has to be settled before the formatting
  // below, where the CSS goes in as an argument, so the braces of its rules are not read as
  // placeholders.
  if (config.CSS.empty()) config.CSS = LandingPageStyle();
  // Values go in unchanged: every one of them is the program's own, none comes from a request.
  std::string page = fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{0}</title>
	<style>{1}</style>
</head>
<body>
	<h1>{0}</h1>
	<ul>
		)",
                                 config.Name, config.CSS);
  for (const LandingPageLinks& link : config.Links) {
    page += fmt::format("<li><a href=\"{}\">{}</a></li>\n\t\t", link.Address, link.Text);
  }
  page += fmt::format(R"(
	</ul>
	<p class="version">Version: {}</p>
</body>
</html>
)",
                      config.Version);
  return LandingPageHandler(std::move(page));
}

void LandingPageHandler::ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const {
  // The server registers this handler under "/", the route that takes whatever no other does, so
  // an unknown path such as "/foo" arrives here and needs the 404.
  if (request.path != "/") {
    writer.Send(PlainError(404, "404 page not found"));
    return;
  }
  HttpResponse response;
  response.Set("Content-Type", "text/html; charset=UTF-8");
  response.body = landingPage;
  writer.Send(std::move(response));
}

}  // namespace unitscope::server
