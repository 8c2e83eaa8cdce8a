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
              .UserManagers = false,
              .UserInclude = ".*",
              .UserExclude = "",
              .CgroupRoot = "",
          },
      .ExporterMetrics = false,
      .Http =
          HttpConfig{
              .ReadHeaderTimeout = std::chrono::seconds(30),
              .IdleTimeout = std::chrono::seconds(120),
              .WriteTimeout = std::chrono::seconds(60),
              .MaxConnections = 1024,
              // Several scrapers (and a load balancer's checks) behind one address still fit
              // with room to spare; one address cannot take more than a quarter of the cap.
              .MaxConnectionsPerAddress = 256,
              // Thirty-two headers at Go's size limit at once; no real client comes near one.
              .MaxRequestBytesInFlight = 32 * 1024 * 1024,
          },
      .Scrape =
          ScrapeConfig{
              // A little longer than one D-Bus call may take, so that a gather slowed by one
              // timed-out call still answers a request without a usable timeout header.
              .DefaultTimeout = std::chrono::seconds(30),
              // Encoding and sending the answer take time too.
              .TimeoutOffset = std::chrono::milliseconds(500),
              // sd-bus's own default for a method call.
              .DbusCallTimeout = std::chrono::seconds(25),
              // Each gather holds a D-Bus connection and a unit list for its whole run; a few at
              // once cover several Prometheus servers scraping the same host without letting a
              // burst multiply the load on systemd.
              .MaxGathers = 4,
              // Scrapes queued behind stuck gathers would otherwise pile up, each with its
              // connection and request, for as long as a hang of systemd lasts.
              .MaxWaiting = 64,
          },
      .WebConfigFile = "",
      .TLSHandshakeTimeout = std::chrono::seconds(10),
  };
}

}  // namespace unitscope::config
