#pragma once

#include <string>

namespace unitscope::config {

// The scrape settings, read from the configuration file after the HTTP server is set up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace unitscope::config
