#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "http/response_writer.h"

namespace unitscope::endpoints {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The handler of "/": the page rendered once, for "/" itself; 404 for every other path.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  void ServeHTTP(const http::HttpRequest& request, const http::ResponseWriter& writer) const;

  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Renders the page. An empty css selects the built-in stylesheet. Values go in as they are:
// nothing is escaped for HTML.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version);

// The landing page's built-in stylesheet.
const std::string& LandingPageStyle();

// The program's icon: one 32x32 image at 32 bits per pixel with alpha, as a Windows .ico file.
const std::string& IconBytes();

// The handler of "/favicon.ico".
struct favicon {
  std::string body = IconBytes();

  void ServeHTTP(const http::HttpRequest& request, const http::ResponseWriter& writer) const;
};

}  // namespace unitscope::endpoints
