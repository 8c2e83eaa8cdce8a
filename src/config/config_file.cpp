#include "config/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/bounded_file.h"
#include "common/unique_fd.h"
#include "config/yaml_decoder.h"
#include "logging/logger.h"

namespace unitscope::config {
namespace {

using logging::Level;

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A character device that ends at its first read, as /dev/null does ("no configuration").
bool EndsAtOnce(const UniqueFd& fd) {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// The whole content of a regular file of at most kMaxConfigFileBytes: devices and pipes could
// block or never end, and the one device read (non-blocking) is the empty file.
Result<std::string> ReadFile(const UniqueFd& fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return FileError("read", path, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return FileError("read", path, std::strerror(EISDIR));
  if (S_ISCHR(info.st_mode) && EndsAtOnce(fd)) return std::string();
  if (!S_ISREG(info.st_mode)) return FileError("read", path, "not a regular file");
  return ReadAtMost(fd, path, kMaxConfigFileBytes);
}

using namespace std::chrono_literals;

// Beyond these a timeout is a slip of the unit: shorter, no scrape or request could finish
// (1ns answered every scrape empty); longer, a stuck peer holds its slot for hours.
constexpr Range kTimeout{.min = std::chrono::nanoseconds(100ms).count(),
                         .max = std::chrono::nanoseconds(1h).count()};
// PATH_MAX, and more directories than any log or configuration tree has: creating a deeper one
// cost tens of thousands of mkdir calls before anything served.
constexpr TextBound kFilePath{.max_bytes = 4096, .max_parts = 64};
// A byte size is a number and a unit; a longer text would only be repeated in the error lines.
constexpr TextBound kByteSizeText{.max_bytes = 64};
// Rotated more often than once a minute, the five files hold only minutes of lines; ten years
// is "never", and more is a slip of the unit.
constexpr Range kLogAge{.min = std::chrono::nanoseconds(1min).count(),
                        .max = std::chrono::nanoseconds(87600h).count()};

Fields SystemdFields(SystemdConfig& systemd) {
  return {
      {"unit_include", &systemd.UnitInclude},
      {"unit_exclude", &systemd.UnitExclude},
      {"restart_count", &systemd.Families.restart_count},
      {"ip_accounting", &systemd.Families.ip_accounting},
      {"resource_accounting", &systemd.Families.resource_accounting},
      {"timer_next_elapse", &systemd.Families.timer_next_elapse},
      {"manager_state", &systemd.Families.manager_state},
      {"unit_details", &systemd.Families.unit_details},
      // The resolver families were read before they had a switch: `systemd:` alone keeps them.
      {"resolved", &systemd.Families.resolved, Bound::kAny, /*kept_by_null_mapping=*/true},
      // Added after files were written: a bare `systemd:` keeps their defaults too.
      {"user_managers", &systemd.UserManagers, Bound::kAny, /*kept_by_null_mapping=*/true},
      {"user_include", &systemd.UserInclude, Bound::kAny, /*kept_by_null_mapping=*/true},
      {"user_exclude", &systemd.UserExclude, Bound::kAny, /*kept_by_null_mapping=*/true},
      {"unit_pressure", &systemd.Families.unit_pressure, Bound::kAny,
       /*kept_by_null_mapping=*/true},
      {.key = "cgroup_root",
       .target = &systemd.CgroupRoot,
       .kept_by_null_mapping = true,
       .text_bound = kFilePath},
  };
}

Fields HttpFields(HttpConfig& http) {
  return {
      {"read_header_timeout", &http.ReadHeaderTimeout, Bound::kPositive, false, kTimeout},
      {"idle_timeout", &http.IdleTimeout, Bound::kPositive, false, kTimeout},
      {"write_timeout", &http.WriteTimeout, Bound::kPositive, false, kTimeout},
      // Beyond 65536 the open-files limit caps it anyway.
      {"max_connections", &http.MaxConnections, Bound::kPositive, false, Range{1, 65536}},
      {"max_connections_per_address", &http.MaxConnectionsPerAddress, Bound::kPositive, false,
       Range{1, 65536}},
      // At least one header at the size limit, parsed; at most far more than any host has.
      {"max_request_bytes_in_flight", &http.MaxRequestBytesInFlight, Bound::kPositive, false,
       Range{4 << 20, int64_t{64} << 30}},
  };
}

Fields ScrapeFields(ScrapeConfig& scrape) {
  return {
      {"default_timeout", &scrape.DefaultTimeout, Bound::kPositive, false, kTimeout},
      // Also taken off Prometheus's own timeouts, which may exceed the default; an offset that
      // leaves nothing is not taken at all (see MetricsHandler::GatherTime).
      {"timeout_offset", &scrape.TimeoutOffset, Bound::kNotNegative, false,
       Range{0, std::chrono::nanoseconds(1min).count()}},
      {"dbus_call_timeout", &scrape.DbusCallTimeout, Bound::kPositive, false, kTimeout},
      // Each gather holds a D-Bus connection and a thread for its whole run.
      {"max_gathers", &scrape.MaxGathers, Bound::kPositive, false, Range{1, 64}},
      {"max_waiting", &scrape.MaxWaiting, Bound::kPositive, false, Range{1, 65536}},
  };
}

}  // namespace

Fields LoggerFields(LoggerConfig& logging) {
  return {
      {"level", &logging.Level},
      {.key = "log_path", .target = &logging.LogPath, .text_bound = kFilePath},
      {.key = "max_size", .target = &logging.MaxSize, .text_bound = kByteSizeText},
      {.key = "max_age", .target = &logging.MaxAge, .bound = Bound::kPositive, .range = kLogAge},
  };
}

void LoadConfig(const std::string& path, Config& config,
                std::span<const std::string_view> alternatives) {
  std::string chosen = path;
  if (!Exists(path)) {
    for (std::string_view alternative : alternatives) {
      if (Exists(std::string(alternative))) {
        chosen = alternative;
        logging::Logf(Level::kInfo, "Using alternative config file: {}", chosen);
        break;
      }
    }
  }
  if (!Exists(chosen)) {
    logging::Logf(Level::kError, "Config file not found: {}", chosen);
    logging::Log(Level::kInfo, "Use default config");
    return;
  }

  auto fd = OpenForReading(chosen);
  auto content = fd ? ReadFile(*fd, chosen) : Result<std::string>(fd.error());
  if (!content) {
    logging::Logf(Level::kError, "Failed to read config file: {}", content.error().text);
    logging::Log(Level::kInfo, "Use default config");
    return;
  }

  const Fields logger_fields = LoggerFields(config.Logging);
  const Fields systemd_fields = SystemdFields(config.Systemd);
  const Fields http_fields = HttpFields(config.Http);
  const Fields scrape_fields = ScrapeFields(config.Scrape);
  const Fields fields = {
      {"log", &logger_fields},
      {"address", &config.Address},
      {"port", &config.Port},
      {"metricsPath", &config.MetricsPath},
      // Applied when the collectors are registered, once logging is set up.
      {"systemd", &systemd_fields},
      {"exporter_metrics", &config.ExporterMetrics},
      {"http", &http_fields},
      {"scrape", &scrape_fields},
      {.key = "web_config_file", .target = &config.WebConfigFile, .text_bound = kFilePath},
      // Zero means the default.
      {"tls_handshake_timeout", &config.TLSHandshakeTimeout, Bound::kNotNegative, false,
       Range{kTimeout.min, kTimeout.max, /*zero_too=*/true}},
  };
  Status decoded = DecodeYaml(*content, fields);
  if (!decoded && !IsEndOfInput(decoded.error())) {
    logging::Logf(Level::kError, "Failed to parse config file: {}", decoded.error().text);
    logging::Log(Level::kInfo, "Use default config");
    return;
  }
  logging::Logf(Level::kInfo, "Loaded config file from: {}", chosen);
  logging::Log(Level::kInfo, "CommonConfig file loaded");
}

Status Unpack(const std::string& path, Settings& settings) {
  if (!Exists(path)) {
    logging::Logf(Level::kError, "{} file not found", path);
    return {};
  }
  auto fd = OpenForReading(path);
  if (!fd) {
    logging::Log(Level::kError, "Failed to open config file: " + fd.error().text);
    return fd.error();
  }
  auto content = ReadFile(*fd, path);
  if (!content) return content.error();
  return DecodeYaml(*content, {
                                  {"scrape_uri", &settings.ScrapeUri},
                                  {"insecure", &settings.Insecure},
                              });
}

}  // namespace unitscope::config
