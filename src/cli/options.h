#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace unitscope::cli {

// The option values, fixed once the command line has been read; defaults as the usage shows.
struct Options {
  std::string scrape_uri;
  bool insecure = false;
  std::string config = "/etc/vela-exporter/unitscope.yaml";
  std::chrono::nanoseconds rate_limit_interval = std::chrono::seconds(1);
  int64_t rate_limit_size = 100;
  bool use_ratelimit = false;
};

}  // namespace unitscope::cli
