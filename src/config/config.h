#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
  bool RestartCount = false;
  bool IPAccounting = false;
  bool ResourceAccounting = false;
};

// What any one HTTP client may hold ("http"): each limit ends only its own connection.
struct HttpConfig {
  std::chrono::nanoseconds ReadHeaderTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  // Lowered at start to what the open-files limit leaves room for.
  int64_t MaxConnections = 0;
};

// The exporter's settings: built-in defaults, then whatever the configuration file names.
struct Config {
  LoggerConfig Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  SystemdConfig Systemd;
  HttpConfig Http;
};

Config DefaultConfig();

}  // namespace unitscope::config
