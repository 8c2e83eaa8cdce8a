#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/family_switches.h"

namespace unitscope::config {

// Logging settings ("log" in the configuration file).
struct LoggerConfig {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;  // byte-size text, parsed when logging is set up
  std::chrono::nanoseconds MaxAge{0};
};

// Which units the systemd families report and which optional families exist ("systemd").
struct SystemdConfig {
  std::string UnitInclude;  // whole-name pattern
  std::string UnitExclude;  // whole-name pattern
  FamilySwitches Families;  // their defaults are the switches' own
};

// The exporter's settings: built-in defaults, then whatever the configuration file names.
struct Config {
  LoggerConfig Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  SystemdConfig Systemd;
  bool ExporterMetrics = false;  // the exporter's own process, build, collector and HTTP figures
};

Config DefaultConfig();

// The scrape settings, read from the configuration file after the HTTP server is set up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace unitscope::config
