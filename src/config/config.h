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
  // Every user's systemd too, on its private socket, each sample labelled with its manager.
  bool UserManagers = false;
  std::string UserInclude;  // whole-name pattern, matched against the user's name and UID
  std::string UserExclude;  // the same
  // Where systemd.unit_pressure reads the cgroup2 hierarchy; empty: its mount in mountinfo.
  std::string CgroupRoot;
};

// What any one HTTP client may hold ("http"): each limit ends only its own connection.
struct HttpConfig {
  std::chrono::nanoseconds ReadHeaderTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  // Lowered at start to what the open-files limit leaves room for.
  int64_t MaxConnections = 0;
  // Open connections from one client address; at the bound that address's own unfinished
  // connection makes room, else the new one is closed.
  int64_t MaxConnectionsPerAddress = 0;
  // Bytes that requests being read or handled may hold across all connections beyond each
  // connection's first 32 KiB; a request that would need more is answered 503.
  int64_t MaxRequestBytesInFlight = 0;
};

// How scrapes are bounded ("scrape").
struct ScrapeConfig {
  // The scrape timeout when a request does not give Prometheus's own.
  std::chrono::nanoseconds DefaultTimeout{0};
  // Taken off the scrape timeout: the answer must be encoded and sent before the client gives up.
  std::chrono::nanoseconds TimeoutOffset{0};
  // How long one D-Bus call (or a connection's handshake) may take.
  std::chrono::nanoseconds DbusCallTimeout{0};
  // Gathers that run at once, and scrapes that may wait for one of them (a scrape waits, if only
  // for a moment, until a worker takes it up).
  int64_t MaxGathers = 0;
  int64_t MaxWaiting = 0;
};

// The exporter's settings: built-in defaults, then whatever the configuration file names.
struct Config {
  LoggerConfig Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  SystemdConfig Systemd;
  bool ExporterMetrics = false;  // the exporter's own process, build, collector and HTTP figures
  HttpConfig Http;
  ScrapeConfig Scrape;
  // The exporters' shared web configuration file (TLS, client certificates, basic auth);
  // empty: plain HTTP.
  std::string WebConfigFile;
  // How long a TLS client has from connecting to the end of its handshake; zero: the default.
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
};

Config DefaultConfig();

// The scrape settings, read from the configuration file after the HTTP server is set up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace unitscope::config
