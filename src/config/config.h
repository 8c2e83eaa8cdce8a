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

// The exporter's settings: built-in defaults, then whatever the configuration file names.
struct Config {
  LoggerConfig Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  SystemdConfig Systemd;
  // The exporters' shared web configuration file (TLS, client certificates, basic auth);
  // empty: plain HTTP.
  std::string WebConfigFile;
  // How long a TLS client has from connecting to the end of its handshake; zero: the default.
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
};

Config DefaultConfig();

}  // namespace unitscope::config
