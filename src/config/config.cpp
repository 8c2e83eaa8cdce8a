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
              .Families = FamilySwitches{},
          },
      .ExporterMetrics = false,
      .Http =
          HttpConfig{
              .ReadHeaderTimeout = std::chrono::seconds(30),
              .IdleTimeout = std::chrono::seconds(120),
              .WriteTimeout = std::chrono::seconds(60),
              .MaxConnections = 1024,
          },
      .Scrape =
          ScrapeConfig{
              .DefaultTimeout = std::chrono::seconds(30),
              .TimeoutOffset = std::chrono::milliseconds(500),
              .DbusCallTimeout = std::chrono::seconds(25),
              .MaxGathers = 4,
              .MaxWaiting = 64,
          },
      .WebConfigFile = "",
      .TLSHandshakeTimeout = std::chrono::seconds(10),
  };
}

}  // namespace unitscope::config
