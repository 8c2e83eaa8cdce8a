#include "server/landing_page.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "server/landing_page_style.h"
#include "server/plain_error.h"

namespace unitscope::server {
namespace {

constexpr std::string_view kTemplateName = "landingPage";

constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>{{.CSS}}</style>
</head>
<body>
	<h1>{{.Name}}</h1>
	<ul>
		{{range .Links}}<li><a href="{{.Address}}">{{.Text}}</a></li>
		{{end}}
	</ul>
	<p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

// A deliberately small text template: "{{.Field}}" inserts a value unchanged, and
// "{{range .Links}}...{{end}}" repeats its body once per link, with the link's fields in scope.
class PageTemplate {
 public:
  explicit PageTemplate(const LandingPageConfig& config) : config_(config) {}

  Result<std::string> Render(std::string_view text) {
    std::string out;
    if (Status rendered = RenderRange(text, nullptr, out); !rendered) return rendered.error();
    return out;
  }

 private:
  Error Failure(std::string_view why) const {
    return Error{fmt::format("template: {}: {}", kTemplateName, why)};
  }

  std::optional<std::string_view> Field(std::string_view name, const LandingPageLinks* link) {
    if (link) {
      if (name == "Address") return link->Address;
      if (name == "Text") return link->Text;
      return std::nullopt;
    }
    if (name == "CSS") return config_.CSS;
    if (name == "Name") return config_.Name;
    if (name == "Version") return config_.Version;
    return std::nullopt;
  }

  // Renders text up to its end, appending to out.
  Status RenderRange(std::string_view text, const LandingPageLinks* link, std::string& out) {
    while (!text.empty()) {
      size_t open = text.find("{{");
      out += text.substr(0, open);
      if (open == std::string_view::npos) break;
      size_t close = text.find("}}", open);
      if (close == std::string_view::npos) return Failure("unclosed action");
      std::string_view action = text.substr(open + 2, close - open - 2);
      text.remove_prefix(close + 2);

      if (action.starts_with("range ")) {
        if (link || action != "range .Links") {
          return Failure(fmt::format("unsupported action {{{{{}}}}}", action));
        }
        size_t end = text.find("{{end}}");
        if (end == std::string_view::npos) return Failure("unexpected EOF in range");
        std::string_view body = text.substr(0, end);
        for (const LandingPageLinks& each : config_.Links) {
          if (Status rendered = RenderRange(body, &each, out); !rendered) return rendered;
        }
        text.remove_prefix(end + 7);
        continue;
      }
      if (!action.starts_with(".")) {
        return Failure(fmt::format("unsupported action {{{{{}}}}}", action));
      }
      auto value = Field(action.substr(1), link);
      if (!value) return Failure(fmt::format("can't evaluate field {}", action.substr(1)));
      out += *value;
    }
    return {};
  }

  const LandingPageConfig& config_;
};

}  // namespace

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  if (config.CSS.empty()) config.CSS = LandingPageStyle();
  auto page = PageTemplate(config).Render(kTemplate);
  if (!page) return page.error();
  return LandingPageHandler(std::move(*page));
}

void LandingPageHandler::ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const {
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
