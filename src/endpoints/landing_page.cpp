/*
 * Builds the landing page and serves it, along with the icon. NewLandingPage formats the whole
 * document once, from the stylesheet, name, links and version, and moves it into a
 * LandingPageHandler, which copies the finished text into each answer for the root path. The
 * built-in stylesheet and the icon are compiled in and turned into strings on first use; favicon
 * keeps its own copy of the icon bytes. The serving methods only read their members, so they take
 * no lock.
 */
#include "endpoints/landing_page.h"

#include <fmt/format.h>

#include "http/http_message.h"

namespace unitscope::endpoints {

// The document is built in three pieces: the head and heading, one item per link, then the closing
// tags with the version. The stylesheet reaches fmt as an argument, so its braces are copied as
// they are; text placed in the format strings themselves would need each literal brace doubled.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  // Tested on config, not on css, because the parameter has already been moved from. Only a fully
  // empty string picks the default; a single space counts as a stylesheet and is used.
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
  // Links appear in the order given, duplicates included; with no links the list is left without
  // items. Address /metrics with Text Metrics gives an item that shows Metrics and leads to
  // /metrics. Each piece ends in a newline and two tabs, the same indent the opening piece left
  // for the first item.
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
  // config ends with this call and the handler owns the rendered text, so a changed name or link
  // needs a newly built page.
  return LandingPageHandler(std::move(page));
}

void LandingPageHandler::ServeHTTP(const http::HttpRequest& request,
                                   const http::ResponseWriter& writer) const {
  // An exact match: / gets the page, while /index.html or an empty path gets 404. The return keeps
  // a second answer from being sent below.
  if (request.path != "/") {
    writer.Send(http::PlainError(404, "404 page not found"));
    return;
  }
  http::HttpResponse response;
  response.Set("Content-Type", "text/html; charset=UTF-8");
  // Copied, not moved: the same text must serve the next request. The response holding the copy
  // can then be moved into the writer.
  response.body = landingPage;
  writer.Send(std::move(response));
}

namespace {

// Two passes: the base look, then the same rules again with looping animations. Where both set
// a property the second wins.
constexpr const char* kStyle = R"(
body {
	font-family: 'Arial', sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #fff;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	margin: 0;
	padding: 0;
	text-align: center;
	transition: all 0.3s ease-in-out;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 20px 0;
	color: #fff;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	animation: fadeInDown 1s ease-out;
}
h2 {
	font-size: 2.8em;
	font-weight: 500;
	margin: 15px 0;
	color: #f0f0f0;
	text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.3);
	animation: fadeInUp 1s ease-out;
}
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	cursor: pointer;
}
li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}
a {
	color: #fff;
	font-weight: bold;
	font-size: 1.5em;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin-top: 20px;
	text-align: center;
}
.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}
button {
	font-size: 1.4em;
	padding: 12px 30px;
	border: none;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.2);
	color: #fff;
	cursor: pointer;
	transition: all 0.3s ease;
}
button:hover {
	background: rgba(255, 255, 255, 0.3);
	transform: scale(1.1);
}
@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}
	h2 {
		font-size: 2.2em;
	}
	li {
		width: 90%;
		font-size: 1.4em;
	}
}
@keyframes fadeInDown {
	from {
		opacity: 0;
		transform: translateY(-20px);
	}
	to {
		opacity: 1;
		transform: translateY(0);
	}
}
@keyframes fadeInUp {
	from {
		opacity: 0;
		transform: translateY(20px);
	}
	to {
		opacity: 1;
		transform: translateY(0);
	}
}

body {
	font-family: 'Arial', sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #fff;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	margin: 0;
	padding: 0;
	text-align: center;
	transition: all 0.3s ease-in-out;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	animation: gradientShift 8s infinite alternate ease-in-out;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 20px 0;
	color: #fff;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	animation: bounce 3s infinite ease-in-out;
}
h2 {
	font-size: 2.8em;
	font-weight: 500;
	margin: 15px 0;
	color: #f0f0f0;
	text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.3);
	animation: fadeInUp 2s infinite alternate ease-in-out;
}
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	cursor: pointer;
	animation: float 5s infinite alternate ease-in-out;
}
li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}
a {
	color: #fff;
	font-weight: bold;
	font-size: 1.5em;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
	animation: pulse 3s infinite ease-in-out;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin-top: 20px;
	text-align: center;
}
.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}
button {
	font-size: 1.4em;
	padding: 12px 30px;
	border: none;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.2);
	color: #fff;
	cursor: pointer;
	transition: all 0.3s ease;
	animation: pulse 4s infinite ease-in-out;
}
button:hover {
	background: rgba(255, 255, 255, 0.3);
	transform: scale(1.1);
}
@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}
	h2 {
		font-size: 2.2em;
	}
	li {
		width: 90%;
		font-size: 1.4em;
	}
}
@keyframes fadeInDown {
	from {
		opacity: 0;
		transform: translateY(-20px);
	}
	to {
		opacity: 1;
		transform: translateY(0);
	}
}
@keyframes fadeInUp {
	0%, 100% {
		opacity: 0.7;
		transform: translateY(10px);
	}
	50% {
		opacity: 1;
		transform: translateY(0);
	}
}
@keyframes gradientShift {
	0% {
		background: linear-gradient(45deg, #6e7dff, #00b5e2);
	}
	100% {
		background: linear-gradient(45deg, #00b5e2, #6e7dff);
	}
}
@keyframes bounce {
	0%, 100% {
		transform: translateY(0);
	}
	50% {
		transform: translateY(-10px);
	}
}
@keyframes float {
	0% {
		transform: translateY(0);
	}
	100% {
		transform: translateY(-10px);
	}
}
@keyframes pulse {
	0%, 100% {
		transform: scale(1);
	}
	50% {
		transform: scale(1.05);
	}
}
)";

}  // namespace

const std::string& LandingPageStyle() {
  // Built on the first call, which C++ makes happen once even when threads race; later calls
  // return the same string. The reference stays valid until static objects are destroyed at exit.
  static const std::string style = kStyle;
  return style;
}

namespace {

// Drawn at build time by tools/draw_icon.cpp.
constexpr unsigned char kIcon[] = {
#include "favicon.ico.inc"
};

}  // namespace

const std::string& IconBytes() {
  // The length is passed because an .ico file begins with zero bytes: built from the pointer
  // alone, the string would stop at the first of them and be empty. sizeof gives the byte count
  // because kIcon is an array, not a pointer.
  static const std::string icon(reinterpret_cast<const char*>(kIcon), sizeof kIcon);
  return icon;
}

// Answers whatever path it is given, unlike LandingPageHandler, so limiting it to the icon's path
// is left to the routing.
void favicon::ServeHTTP(const http::HttpRequest&, const http::ResponseWriter& writer) const {
  http::HttpResponse response;
  response.Set("Content-Type", "image/x-icon");
  response.body = body;
  writer.Send(std::move(response));
}

}  // namespace unitscope::endpoints
