#include "config/config.h"

namespace unitscope::config {

Config DefaultConfig() {
  return Config{
      .Logging =
          LoggerConfig{
              .Level = "debug",
              .LogPath = "/var/log/vela-exporter/unitscope.log",
              .MaxSize = "10MB",
              .MaxAge = std::chrono::hours(7 * 24),
          },
      .Address = "127.0.0.1",
      .Port = 9078,
      .MetricsPath = "/metrics",
      .Systemd =
          SystemdConfig{
              .UnitInclude = ".*",
              .UnitExclude = ".*\\.(device)",
              .RestartCount = true,
              .IPAccounting = true,
              .ResourceAccounting = false,
          },
      .WebConfigFile = "",
      .TLSHandshakeTimeout = std::chrono::seconds(10),
  };
}

}  // namespace unitscope::config
