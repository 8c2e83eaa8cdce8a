/*
 * Checks how a YAML file becomes program settings through two entry points. LoadConfig lays the
 * file over a Config that already holds the defaults and reports what happened in the log; Unpack
 * fills a small Settings value and returns its errors as a Status. Most tests write a file into a
 * temporary directory, load it, then compare the whole result and the exact log lines, so a
 * changed message fails as surely as a changed value. The comparison and print operators at the
 * top are what let the test macros compare and show a Config.
 */
#include "config/config_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "config/yaml_decoder.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace unitscope::config {

// These operators stand outside the unnamed namespace below because the templates of GoogleTest
// find them by argument-dependent lookup, which does not look into an unnamed namespace nested in
// that of the type.
bool operator==(const LoggerConfig& a, const LoggerConfig& b) {
  return a.Level == b.Level && a.LogPath == b.LogPath && a.MaxSize == b.MaxSize &&
         a.MaxAge == b.MaxAge;
}
// The switches are compared one by one, so a field added to the struct must be added here too.
// Until then a wrong value in it passes unnoticed in the tests that compare whole configs.
bool operator==(const SystemdConfig& a, const SystemdConfig& b) {
  return a.UnitInclude == b.UnitInclude && a.UnitExclude == b.UnitExclude &&
         a.Families.restart_count == b.Families.restart_count &&
         a.Families.ip_accounting == b.Families.ip_accounting &&
         a.Families.resource_accounting == b.Families.resource_accounting &&
         a.Families.timer_next_elapse == b.Families.timer_next_elapse &&
         a.Families.manager_state == b.Families.manager_state &&
         a.Families.unit_details == b.Families.unit_details &&
         a.Families.resolved == b.Families.resolved && a.UserManagers == b.UserManagers &&
         a.UserInclude == b.UserInclude && a.UserExclude == b.UserExclude &&
         a.Families.unit_pressure == b.Families.unit_pressure && a.CgroupRoot == b.CgroupRoot;
}
bool operator==(const HttpConfig& a, const HttpConfig& b) {
  return a.ReadHeaderTimeout == b.ReadHeaderTimeout && a.IdleTimeout == b.IdleTimeout &&
         a.WriteTimeout == b.WriteTimeout && a.MaxConnections == b.MaxConnections &&
         a.MaxConnectionsPerAddress == b.MaxConnectionsPerAddress &&
         a.MaxRequestBytesInFlight == b.MaxRequestBytesInFlight;
}
bool operator==(const ScrapeConfig& a, const ScrapeConfig& b) {
  return a.DefaultTimeout == b.DefaultTimeout && a.TimeoutOffset == b.TimeoutOffset &&
         a.DbusCallTimeout == b.DbusCallTimeout && a.MaxGathers == b.MaxGathers &&
         a.MaxWaiting == b.MaxWaiting;
}
// Relies on the operators above for the nested sections, so they must be declared before this one.
bool operator==(const Config& a, const Config& b) {
  return a.Logging == b.Logging && a.Address == b.Address && a.Port == b.Port &&
         a.MetricsPath == b.MetricsPath && a.Systemd == b.Systemd && a.Http == b.Http &&
         a.Scrape == b.Scrape && a.ExporterMetrics == b.ExporterMetrics &&
         a.WebConfigFile == b.WebConfigFile && a.TLSHandshakeTimeout == b.TLSHandshakeTimeout;
}
// GoogleTest prints both sides of a failed comparison through this operator. Durations appear as
// raw counts of nanoseconds, so 30 minutes reads as 1800000000000ns. Only the first 80 characters
// of the web config path are shown: two configs whose paths differ later than that print alike and
// still compare unequal.
std::ostream& operator<<(std::ostream& out, const Config& c) {
  return out << "{level=\"" << c.Logging.Level << "\" log_path=\"" << c.Logging.LogPath
             << "\" max_size=\"" << c.Logging.MaxSize << "\" max_age=" << c.Logging.MaxAge.count()
             << "ns address=\"" << c.Address << "\" port=" << c.Port << " metricsPath=\""
             << c.MetricsPath << "\" systemd={unit_include=\"" << c.Systemd.UnitInclude
             << "\" unit_exclude=\"" << c.Systemd.UnitExclude
             << "\" restart_count=" << c.Systemd.Families.restart_count
             << " ip_accounting=" << c.Systemd.Families.ip_accounting
             << " resource_accounting=" << c.Systemd.Families.resource_accounting
             << " timer_next_elapse=" << c.Systemd.Families.timer_next_elapse
             << " manager_state=" << c.Systemd.Families.manager_state
             << " unit_details=" << c.Systemd.Families.unit_details
             << " resolved=" << static_cast<int>(c.Systemd.Families.resolved)
             << " user_managers=" << c.Systemd.UserManagers << " user_include=\""
             << c.Systemd.UserInclude << "\" user_exclude=\"" << c.Systemd.UserExclude << "\""
             << " unit_pressure=" << c.Systemd.Families.unit_pressure << " cgroup_root=\""
             << c.Systemd.CgroupRoot << "\""
             << "} http={read_header_timeout=" << c.Http.ReadHeaderTimeout.count()
             << "ns idle_timeout=" << c.Http.IdleTimeout.count()
             << "ns write_timeout=" << c.Http.WriteTimeout.count()
             << "ns max_connections=" << c.Http.MaxConnections
             << " max_connections_per_address=" << c.Http.MaxConnectionsPerAddress
             << " max_request_bytes_in_flight=" << c.Http.MaxRequestBytesInFlight
             << "} scrape={default_timeout=" << c.Scrape.DefaultTimeout.count()
             << "ns timeout_offset=" << c.Scrape.TimeoutOffset.count()
             << "ns dbus_call_timeout=" << c.Scrape.DbusCallTimeout.count()
             << "ns max_gathers=" << c.Scrape.MaxGathers << " max_waiting=" << c.Scrape.MaxWaiting
             << "} exporter_metrics=" << c.ExporterMetrics << " web_config_file=\""
             << c.WebConfigFile.substr(0, 80)
             << "\" tls_handshake_timeout=" << c.TLSHandshakeTimeout.count() << "ns}";
}

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Nanos = std::chrono::nanoseconds;

// Replaces whatever the file held. Binary mode keeps the bytes as given, which the invalid UTF-8
// case needs, and the stream is flushed and closed on return, so a load that follows sees the
// whole content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A path for which stat works but open does not, even for root: a listening UNIX socket.
test::Fd BindSocket(const std::string& path) {
  test::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back from the copy, so the path stays
  // terminated. It has to fit into sun_path, or the socket would appear under a shortened name.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding alone creates the file at the path; a later open() of it fails with "no such device or
  // address", which UnreadablePaths expects.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

std::string Repeated(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Comment lines of 75 bytes, as a documented file has them.
std::string CommentedFile(size_t lines) {
  return Repeated("# " + std::string(72, '-') + "\n", lines);
}

// Builds an expected result as the defaults plus one edit, so a case names only what its file is
// meant to alter, and any other field that moves makes the comparison fail.
Config Changed(const std::function<void(Config&)>& change) {
  Config config = DefaultConfig();
  change(config);
  return config;
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by the next. Cases looped over inside one test do share the directory.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // With the default name each call overwrites the same file, which is what the table loops want:
  // one case's text replaces the last one's. A test that needs two files at once has to pass a
  // name.
  std::string File(const std::string& content, const std::string& name = "unitscope.yaml") {
    WriteFile(Path(name), content);
    return Path(name);
  }

  test::TempDir dir_;
};

// The table separates three outcomes. A file that decodes cleanly logs two info lines. A file with
// values of the wrong kind logs one error naming them all, yet its good values still apply. A file
// that cannot be read or parsed changes nothing, even where good lines come before the bad one, as
// in the malformed and the non-UTF-8 cases.
TEST_F(ConfigFileTest, LoadConfigLaysTheFileOverTheDefaults) {
  struct Case {
    std::string name;
    std::string yaml;
    Config want;
    Lines errors{};  // logged between the path and "Use default config"; none: loaded
  } cases[] = {
      {"only port", "port: 9100\n", Changed([](Config& c) { c.Port = 9100; })},
      {"every key",
       "log:\n  level: info\n  log_path: /tmp/u.log\n  max_size: 1MiB\n  max_age: 90m\n"
       "address: 0.0.0.0\nport: 9100\nmetricsPath: /probe\nscrape_uri: http://x\ninsecure: yes\n",
       Changed([](Config& c) {
         // Filled by position: level, path, size, age. The file's scrape_uri and insecure keys
         // must leave no trace here, since LoadConfig skips them without an error.
         c.Logging = {"info", "/tmp/u.log", "1MiB", 90min};
         c.Address = "0.0.0.0";
         c.Port = 9100;
         c.MetricsPath = "/probe";
       })},
      {"log names only level", "log:\n  level: warn\n",
       Changed([](Config& c) { c.Logging.Level = "warn"; })},
      {"log with no value keeps the bounded max_age", "log:\nport: 9100\n", Changed([](Config& c) {
         // A section with no value is not the same as a section left out: the three texts are
         // emptied, but the age limit keeps its default.
         c.Logging = {"", "", "", DefaultConfig().Logging.MaxAge};
         c.Port = 9100;
       })},
      {"max_age 30m", "log: {max_age: 30m}\n",
       Changed([](Config& c) { c.Logging.MaxAge = 30min; })},
      {"max_age in nanoseconds", "log: {max_age: 1800000000000}\n",
       Changed([](Config& c) { c.Logging.MaxAge = 30min; })},
      {"max_size as a number", "log: {max_size: 10}\n",
       Changed([](Config& c) { c.Logging.MaxSize = "10"; })},
      {"Port with a capital", "Port: 9100\n", DefaultConfig()},
      {"a key set to null is zeroed, not reset", "port: ~\nmetricsPath:\n", Changed([](Config& c) {
         // A null scalar overwrites the default with zero or an empty text, so "port: ~" gives
         // port 0 and not the default port.
         c.Port = 0;
         c.MetricsPath = "";
       })},
      {"every systemd key",
       "systemd:\n  unit_include: \"(ssh|cron)\\\\..*\"\n  unit_exclude: ''\n"
       "  restart_count: no\n  ip_accounting: off\n  resource_accounting: true\n"
       "  timer_next_elapse: yes\n  user_managers: on\n  user_include: alice|bob\n"
       "  user_exclude: '0'\n",
       Changed([](Config& c) {
         // Filled by position, so reordering the struct's fields would silently shift these
         // values. The pattern passes two layers of escaping: four backslashes in the C++ literal
         // are two in the file, and the double-quoted YAML text turns those into the single one
         // expected here. Switches that are not listed take the struct's own initial values.
         c.Systemd = {
             "(ssh|cron)\\..*", "", {false, false, true, true}, true, "alice|bob", "0", ""};
       })},
      {"the user managers alone", "systemd: {user_managers: yes}\n",
       Changed([](Config& c) { c.Systemd.UserManagers = true; })},
      {"user manager keys of the wrong kind",
       "systemd:\n  user_managers: sometimes\n  user_include: [alice]\n  user_exclude: {a: b}\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 2: "
        "systemd.user_managers: !!str \"sometimes\" is not a boolean; line 3: "
        "systemd.user_include: "
        "!!seq is not a text; line 4: systemd.user_exclude: !!map is not a text"}},
      {"user manager keys set to null", "systemd:\n  user_managers:\n  user_include: ~\n",
       Changed([](Config& c) { c.Systemd.UserInclude = ""; })},
      {"the unit pressure group and its root",
       "systemd:\n  unit_pressure: yes\n  cgroup_root: /srv/cgroup v2\n", Changed([](Config& c) {
         c.Systemd.Families.unit_pressure = true;
         c.Systemd.CgroupRoot = "/srv/cgroup v2";
       })},
      {"unit pressure keys of the wrong kind",
       "systemd:\n  unit_pressure: 2\n  cgroup_root: {a: b}\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 2: "
        "systemd.unit_pressure: !!int \"2\" is not a boolean; line 3: systemd.cgroup_root: "
        "!!map is not a text"}},
      {"the timer switch alone", "systemd: {timer_next_elapse: on}\n",
       Changed([](Config& c) { c.Systemd.Families.timer_next_elapse = true; })},
      {"a timer switch that is not a boolean",
       "systemd:\n  timer_next_elapse: daily\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 2: "
        "systemd.timer_next_elapse: !!str \"daily\" is not a boolean"}},
      {"the unit details alone", "systemd: {unit_details: true}\n",
       Changed([](Config& c) { c.Systemd.Families.unit_details = true; })},
      {"a unit details switch that is not a boolean",
       "systemd:\n  unit_details: why\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 2: "
        "systemd.unit_details: !!str \"why\" is not a boolean"}},
      {"systemd names only one key", "systemd: {resource_accounting: yes}\n",
       Changed([](Config& c) { c.Systemd.Families.resource_accounting = true; })},
      {"the group switches and the exporter's own figures",
       "systemd:\n  manager_state: yes\n  resolved: off\nexporter_metrics: true\n",
       Changed([](Config& c) {
         c.Systemd.Families.manager_state = true;
         // A plain "off" is accepted for this three-way setting as well; the next rows show that
         // "auto" is its third form and that null counts as off.
         c.Systemd.Families.resolved = OnOffAuto::kOff;
         c.ExporterMetrics = true;
       })},
      {"the resolver families left to the host", "systemd: {resolved: auto}\n",
       Changed([](Config& c) { c.Systemd.Families.resolved = OnOffAuto::kAuto; })},
      {"the resolver switch set to null is off", "systemd: {resolved: ~}\n",
       Changed([](Config& c) { c.Systemd.Families.resolved = OnOffAuto::kOff; })},
      {"exporter_metrics with no value", "exporter_metrics:\n", DefaultConfig()},
      {"a group switch that is not a boolean",
       "systemd: {resolved: sometimes}\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 1: "
        "systemd.resolved: !!str \"sometimes\" is not a boolean"}},
      {"systemd with no value zeroes it but keeps the resolver families and the user managers",
       "systemd:\nport: 9100\n", Changed([](Config& c) {
         // The order matters: the whole section is reset first, and what a null section must keep
         // is put back afterwards. The resolver setting ends as on here, whereas a null given to
         // the resolved key itself turns it off.
         c.Systemd = {};
         c.Systemd.UserInclude = DefaultConfig().Systemd.UserInclude;
         // The switches left out of this list, unit_details and unit_pressure, take the initial
         // values of their struct.
         c.Systemd.Families = {.restart_count = false,
                               .ip_accounting = false,
                               .resource_accounting = false,
                               .timer_next_elapse = false,
                               .manager_state = false,
                               .resolved = OnOffAuto::kOn};
         c.Port = 9100;
       })},
      {"systemd keys are case-sensitive", "systemd: {Resource_accounting: yes}\n", DefaultConfig()},
      {"a systemd mismatch keeps the rest",
       "systemd:\n  restart_count: maybe\n  resource_accounting: on\n  unit_include: [a]\n",
       Changed([](Config& c) { c.Systemd.Families.resource_accounting = true; }),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 2: "
        "systemd.restart_count: !!str \"maybe\" is not a boolean; line 4: systemd.unit_include: "
        "!!seq is not a text"}},
      {"systemd as a text",
       "systemd: everything\nport: 9100\n",
       Changed([](Config& c) { c.Port = 9100; }),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 1: systemd: "
        "!!str \"everything\" is not a mapping"}},
      {"empty file", "", DefaultConfig()},
      {"comments only", "# nothing here yet\n", DefaultConfig()},
      {"scrape settings are not ours", "scrape_uri: http://x\ninsecure: true\n", DefaultConfig()},
      {"port abc next to address 0.0.0.0",
       "port: abc\naddress: 0.0.0.0\n",
       Changed([](Config& c) { c.Address = "0.0.0.0"; }),
       {"error Failed to parse config file: yaml: values of the wrong kind: line 1: port: !!str "
        "\"abc\" is not an integer"}},
      {"malformed YAML changes nothing",
       "address: 0.0.0.0\nport: [9100\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: line 3, column 1: end of sequence flow not "
        "found"}},
      {"not UTF-8",
       "address: 0.0.0.0\nport: 9100 \xFF\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: line 2: invalid UTF-8"}},
      {"huge",
       "port: 9100\n#" + std::string(kMaxConfigFileBytes, 'x') + "\n",
       DefaultConfig(),
       {"error Failed to read config file: read PATH: larger than the limit of 1048576 bytes"}},
      {"well commented", CommentedFile(400) + "port: 9100\n",
       Changed([](Config& c) { c.Port = 9100; })},
      {"too many values for a settings file",
       "port: 9100\nx: [" + Repeated("1, ", 20000) + "1]\n",
       DefaultConfig(),
       {"error Failed to parse config file: yaml: too many values (more than 10000)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File(c.yaml);
    Lines want;
    // An empty error list stands for success, so a case that expects a failure has to list its
    // message, or it would be checked against the two success lines.
    if (c.errors.empty()) {
      want = {"info Loaded config file from: " + path, "info CommonConfig file loaded"};
    } else {
      // The line is copied because its placeholder PATH is replaced by the real path, which is
      // known only once the file has been written. Only the first occurrence is replaced.
      for (std::string line : c.errors) {
        if (size_t at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
        want.push_back(line);
      }
      want.push_back("info Use default config");
    }
    // Config and log capture are created anew for each case, so neither values nor lines carry
    // over from the case before.
    Config config = DefaultConfig();
    test::LogCapture log(true);
    // The empty last argument passes no alternative paths, so the outcome depends on this one
    // file.
    LoadConfig(path, config, {});
    // Checked for failing cases too. "Use default config" in the log does not mean that all values
    // are defaults: with "port: abc" next to an address, the port keeps its default and the
    // address from the file is applied.
    EXPECT_EQ(config, c.want);
    EXPECT_EQ(log.lines(), want);
  }
}

// Every limit takes a positive value of its kind; anything else is reported with its line and
// leaves the default, while the other keys still apply.
TEST_F(ConfigFileTest, HttpLimitsTakePositiveValuesOnly) {
  const std::string kWrong = "error Failed to parse config file: yaml: values of the wrong kind: ";
  struct Case {
    std::string yaml;  // the "http" mapping's lines
    // For most rejected values this does nothing, which demands an untouched default config. The
    // last row has both a change and an error: max_connections is refused, while idle_timeout from
    // the same section becomes 3s.
    std::function<void(Config&)> change;
    std::string error{};  // after kWrong
  } cases[] = {
      {"  read_header_timeout: 5s\n  idle_timeout: 2m\n  write_timeout: 1500ms\n"
       "  max_connections: 100\n  max_connections_per_address: 3\n",
       [](Config& c) { c.Http = {5s, 2min, 1500ms, 100, 3, c.Http.MaxRequestBytesInFlight}; }},
      {"  idle_timeout: 1000000000\n", [](Config& c) { c.Http.IdleTimeout = 1s; }},
      {"  read_header_timeout: -1s\n", [](Config&) {},
       "line 2: http.read_header_timeout: !!str \"-1s\" is not positive"},
      {"  idle_timeout: 0s\n", [](Config&) {},
       "line 2: http.idle_timeout: !!str \"0s\" is not positive"},
      {"  write_timeout: 0\n", [](Config&) {},
       "line 2: http.write_timeout: !!int \"0\" is not positive"},
      {"  write_timeout:\n", [](Config&) {}, "line 2: http.write_timeout: !!null is not positive"},
      {"  idle_timeout: soon\n", [](Config&) {},
       "line 2: http.idle_timeout: !!str \"soon\" is not a duration (invalid duration "
       "\"soon\")"},
      {"  idle_timeout: true\n", [](Config&) {},
       "line 2: http.idle_timeout: !!bool \"true\" is not a duration"},
      {"  max_connections: -5\n", [](Config&) {},
       "line 2: http.max_connections: !!int \"-5\" is not positive"},
      {"  max_connections: 0\n", [](Config&) {},
       "line 2: http.max_connections: !!int \"0\" is not positive"},
      {"  max_connections: 10s\n", [](Config&) {},
       "line 2: http.max_connections: !!str \"10s\" is not an integer"},
      {"  max_connections_per_address: 0\n", [](Config&) {},
       "line 2: http.max_connections_per_address: !!int \"0\" is not positive"},
      {"  max_connections_per_address: -1\n", [](Config&) {},
       "line 2: http.max_connections_per_address: !!int \"-1\" is not positive"},
      {"  max_connections_per_address: many\n", [](Config&) {},
       "line 2: http.max_connections_per_address: !!str \"many\" is not an integer"},
      {"  max_connections: 0\n  idle_timeout: 3s\n", [](Config& c) { c.Http.IdleTimeout = 3s; },
       "line 2: http.max_connections: !!int \"0\" is not positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = File("http:\n" + c.yaml);
    Config config = DefaultConfig();
    test::LogCapture log(true);
    LoadConfig(path, config, {});
    EXPECT_EQ(config, Changed(c.change));
    if (c.error.empty()) {
      EXPECT_EQ(log.lines(),
                (Lines{"info Loaded config file from: " + path, "info CommonConfig file loaded"}));
    } else {
      EXPECT_EQ(log.lines(), (Lines{kWrong + c.error, "info Use default config"}));
    }
  }
  // This differs from "log:" and "systemd:", where a section without a value clears some of its
  // fields. Here the port that follows is the only change.
  SCOPED_TRACE("a null mapping leaves the limits alone");
  Config config = DefaultConfig();
  test::LogCapture log(true);
  LoadConfig(File("http:\nport: 1\n"), config, {});
  EXPECT_EQ(config, Changed([](Config& c) { c.Port = 1; }));
}

// The offset may be zero; every other scrape bound is positive.
TEST_F(ConfigFileTest, ScrapeBoundsDecodeLikeTheOtherKeys) {
  const std::string kWrong = "error Failed to parse config file: yaml: values of the wrong kind: ";
  struct Case {
    std::string yaml;  // the "scrape" mapping's lines
    // A null value acts as zero and then meets the same check as a written zero. That is why an
    // empty timeout_offset is taken as 0s, while an empty max_gathers is refused as not positive.
    std::function<void(Config&)> change;
    std::string error{};  // after kWrong
  } cases[] = {
      {"  default_timeout: 10s\n  timeout_offset: 250ms\n  dbus_call_timeout: 3s\n"
       "  max_gathers: 2\n  max_waiting: 8\n",
       [](Config& c) {
         // By position: default timeout, offset, D-Bus call timeout, gathers, waiting.
         c.Scrape = {10s, 250ms, 3s, 2, 8};
       }},
      {"  timeout_offset: 0\n", [](Config& c) { c.Scrape.TimeoutOffset = 0s; }},
      {"  timeout_offset:\n", [](Config& c) { c.Scrape.TimeoutOffset = 0s; }},
      {"  timeout_offset: -1ms\n", [](Config&) {},
       "line 2: scrape.timeout_offset: !!str \"-1ms\" is negative"},
      {"  timeout_offset: half\n", [](Config&) {},
       "line 2: scrape.timeout_offset: !!str \"half\" is not a duration (invalid duration "
       "\"half\")"},
      {"  default_timeout: 0s\n", [](Config&) {},
       "line 2: scrape.default_timeout: !!str \"0s\" is not positive"},
      {"  default_timeout: -30s\n", [](Config&) {},
       "line 2: scrape.default_timeout: !!str \"-30s\" is not positive"},
      {"  dbus_call_timeout: 0\n", [](Config&) {},
       "line 2: scrape.dbus_call_timeout: !!int \"0\" is not positive"},
      {"  dbus_call_timeout: [25s]\n", [](Config&) {},
       "line 2: scrape.dbus_call_timeout: !!seq is not a duration"},
      {"  max_gathers: 0\n", [](Config&) {},
       "line 2: scrape.max_gathers: !!int \"0\" is not positive"},
      {"  max_gathers: four\n", [](Config&) {},
       "line 2: scrape.max_gathers: !!str \"four\" is not an integer"},
      {"  max_waiting: -1\n", [](Config&) {},
       "line 2: scrape.max_waiting: !!int \"-1\" is not positive"},
      {"  max_waiting: 0\n", [](Config&) {},
       "line 2: scrape.max_waiting: !!int \"0\" is not positive"},
      {"  max_gathers:\n  max_waiting: 1\n", [](Config& c) { c.Scrape.MaxWaiting = 1; },
       "line 2: scrape.max_gathers: !!null is not positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = File("scrape:\n" + c.yaml);
    Config config = DefaultConfig();
    test::LogCapture log(true);
    LoadConfig(path, config, {});
    // In the last row the refused max_gathers stays at its default and max_waiting still becomes
    // 1, so an error in one key must not stop the decoding of the next.
    EXPECT_EQ(config, Changed(c.change));
    if (c.error.empty()) {
      EXPECT_EQ(log.lines(),
                (Lines{"info Loaded config file from: " + path, "info CommonConfig file loaded"}));
    } else {
      EXPECT_EQ(log.lines(), (Lines{kWrong + c.error, "info Use default config"}));
    }
  }
}

// Every duration, count, size and path has a range; a value at a bound is taken, one beyond it
// is reported like a value of the wrong kind and keeps its default.
TEST_F(ConfigFileTest, EverySettingHasARange) {
  const std::string kWrong = "error Failed to parse config file: yaml: values of the wrong kind: ";
  struct Case {
    std::string key;    // "section.key", or a top-level key
    std::string value;  // as written in the file
    // Left empty for a refused value. The loop tests it before the call, because calling an empty
    // std::function throws.
    std::function<void(Config&)> change{};
    // Only the part of the message after the key; the loop puts the fixed prefix, the line number
    // and the key in front of it.
    std::string problem{};  // after the tag and value; none: taken
  };
  std::vector<Case> cases;
  // The same range for every timeout.
  using Setting = Nanos& (*)(Config&);
  // Each entry pairs a key with an accessor that returns a reference into the Config, so the
  // expected value can be written through it. The lambdas capture nothing, which is what lets them
  // convert to the plain function pointer type.
  const std::vector<std::pair<std::string, Setting>> timeouts = {
      {"http.read_header_timeout", [](Config& c) -> Nanos& { return c.Http.ReadHeaderTimeout; }},
      {"http.idle_timeout", [](Config& c) -> Nanos& { return c.Http.IdleTimeout; }},
      {"http.write_timeout", [](Config& c) -> Nanos& { return c.Http.WriteTimeout; }},
      {"scrape.default_timeout", [](Config& c) -> Nanos& { return c.Scrape.DefaultTimeout; }},
      {"scrape.dbus_call_timeout", [](Config& c) -> Nanos& { return c.Scrape.DbusCallTimeout; }},
      {"tls_handshake_timeout", [](Config& c) -> Nanos& { return c.TLSHandshakeTimeout; }},
  };
  for (const auto& [key, setting] : timeouts) {
    // Makes the edit for one timeout value. The accessor and the value are captured by copy
    // because the result is stored in the case list and runs after this iteration's variables are
    // gone. The explicit copy of setting is there because before C++20 a lambda cannot capture a
    // structured binding directly.
    auto set = [setting = setting](std::chrono::nanoseconds value) {
      return [setting, value](Config& c) { setting(c) = value; };
    };
    cases.push_back({key, "100ms", set(100ms)});
    cases.push_back({key, "1h", set(1h)});
    // One millisecond outside the range at either end, next to the two bounds that are taken
    // above.
    cases.push_back({key, "99ms", {}, "!!str \"99ms\" is less than 100ms"});
    cases.push_back({key, "1h0m0.001s", {}, "!!str \"1h0m0.001s\" is more than 1h"});
    cases.push_back({key, "1ns", {}, "!!str \"1ns\" is less than 100ms"});
    // A bare number counts nanoseconds, so 99999 is about 0.1 ms and falls below the minimum. The
    // message shows the value as the file wrote it, with its integer tag.
    cases.push_back({key, "99999", {}, "!!int \"99999\" is less than 100ms"});
    // Close to the largest count of nanoseconds that fits in 64 signed bits, about 2562047.8
    // hours. The value is still representable, so it has to be refused by the range and not as an
    // invalid duration.
    cases.push_back({key, "2562047h", {}, "!!str \"2562047h\" is more than 1h"});
  }
  // One slash and 4095 letters make exactly 4096 bytes in a single component, so this path tests
  // the length limit without touching the component limit.
  const std::string path_4096 = "/" + std::string(4095, 'p');
  // 63 directories and the file name make 64 components in 140 bytes, far below the length limit.
  // One more "/d" in front gives the 65 that must be refused.
  const std::string path_64 = Repeated("/d", 63) + "/unitscope.log";
  const std::string path_65 = "/d" + path_64;
  // Messages quote only the first 64 bytes of an overlong text, followed by dots after the closing
  // quote. Rows may therefore pass a shorter text than the file holds, as long as its first 64
  // bytes are the same: path_4096 serves for path_4096 + "p".
  auto cut = [](const std::string& text) { return "!!str \"" + text.substr(0, 64) + "\"..."; };
  // These settings have ranges of their own. The TLS handshake timeout takes 0 besides the common
  // range, and a negative value is reported as negative, not as too small. A log path with doubled
  // slashes at both ends still counts 64 components and is stored as written. The path of 2^20 -
  // 100 bytes keeps the file just under the read limit of 1048576 bytes, so the length check is
  // what refuses it and not the reader.
  const std::vector<Case> others = {
      {"tls_handshake_timeout", "0", [](Config& c) { c.TLSHandshakeTimeout = 0s; }},
      {"tls_handshake_timeout", "-1s", {}, "!!str \"-1s\" is negative"},
      {"scrape.timeout_offset", "0", [](Config& c) { c.Scrape.TimeoutOffset = 0s; }},
      {"scrape.timeout_offset", "1m", [](Config& c) { c.Scrape.TimeoutOffset = 1min; }},
      {"scrape.timeout_offset", "60001ms", {}, "!!str \"60001ms\" is more than 1m"},
      {"scrape.timeout_offset", "-1ns", {}, "!!str \"-1ns\" is negative"},
      {"http.max_connections", "1", [](Config& c) { c.Http.MaxConnections = 1; }},
      {"http.max_connections", "65536", [](Config& c) { c.Http.MaxConnections = 65536; }},
      {"http.max_connections", "65537", {}, "!!int \"65537\" is more than 65536"},
      {"http.max_connections_per_address", "1",
       [](Config& c) { c.Http.MaxConnectionsPerAddress = 1; }},
      {"http.max_connections_per_address", "65536",
       [](Config& c) { c.Http.MaxConnectionsPerAddress = 65536; }},
      {"http.max_connections_per_address", "65537", {}, "!!int \"65537\" is more than 65536"},
      {"http.max_request_bytes_in_flight", "4194304",
       [](Config& c) { c.Http.MaxRequestBytesInFlight = 4194304; }},
      {"http.max_request_bytes_in_flight", "68719476736",
       [](Config& c) { c.Http.MaxRequestBytesInFlight = 68719476736; }},
      {"http.max_request_bytes_in_flight", "4194303", {}, "!!int \"4194303\" is less than 4194304"},
      {"http.max_request_bytes_in_flight",
       "68719476737",
       {},
       "!!int \"68719476737\" is more than 68719476736"},
      {"http.max_request_bytes_in_flight", "32MiB", {}, "!!str \"32MiB\" is not an integer"},
      {"http.max_connections", "0", {}, "!!int \"0\" is not positive"},
      {"http.max_connections",
       "9223372036854775807",
       {},
       "!!int \"9223372036854775807\" is more than 65536"},
      {"scrape.max_gathers", "1", [](Config& c) { c.Scrape.MaxGathers = 1; }},
      {"scrape.max_gathers", "64", [](Config& c) { c.Scrape.MaxGathers = 64; }},
      {"scrape.max_gathers", "65", {}, "!!int \"65\" is more than 64"},
      {"scrape.max_gathers", "1e9", {}, "!!float \"1e9\" is more than 64"},
      {"scrape.max_waiting", "1", [](Config& c) { c.Scrape.MaxWaiting = 1; }},
      {"scrape.max_waiting", "65536", [](Config& c) { c.Scrape.MaxWaiting = 65536; }},
      {"scrape.max_waiting", "65537", {}, "!!int \"65537\" is more than 65536"},
      {"log.max_age", "1m", [](Config& c) { c.Logging.MaxAge = 1min; }},
      {"log.max_age", "87600h", [](Config& c) { c.Logging.MaxAge = 87600h; }},
      {"log.max_age", "59s", {}, "!!str \"59s\" is less than 1m"},
      {"log.max_age", "87600h1ns", {}, "!!str \"87600h1ns\" is more than 87600h"},
      {"log.max_age", "30", {}, "!!int \"30\" is less than 1m"},
      {"log.max_age", "0", {}, "!!int \"0\" is not positive"},
      {"log.max_size", std::string(62, '0') + "1B",
       [](Config& c) { c.Logging.MaxSize = std::string(62, '0') + "1B"; }},
      {"log.max_size",
       std::string(63, '0') + "1B",
       {},
       cut(std::string(63, '0') + "1B") + " is longer than 64 bytes"},
      {"log.log_path", path_4096, [&](Config& c) { c.Logging.LogPath = path_4096; }},
      {"log.log_path", path_4096 + "p", {}, cut(path_4096) + " is longer than 4096 bytes"},
      {"log.log_path", path_64, [&](Config& c) { c.Logging.LogPath = path_64; }},
      {"log.log_path", "//" + path_64 + "//",
       [&](Config& c) { c.Logging.LogPath = "//" + path_64 + "//"; }},
      {"log.log_path", path_65, {}, cut(path_65) + " has more than 64 path components"},
      {"log.log_path",
       std::string((1 << 20) - 100, 'x'),
       {},
       cut(std::string(64, 'x')) + " is longer than 4096 bytes"},
      {"web_config_file", path_64, [&](Config& c) { c.WebConfigFile = path_64; }},
      {"web_config_file", path_4096 + "p", {}, cut(path_4096) + " is longer than 4096 bytes"},
      {"web_config_file", path_65, {}, cut(path_65) + " has more than 64 path components"},
      {"systemd.cgroup_root", path_64, [&](Config& c) { c.Systemd.CgroupRoot = path_64; }},
      {"systemd.cgroup_root", path_4096 + "p", {}, cut(path_4096) + " is longer than 4096 bytes"},
      {"systemd.cgroup_root", path_65, {}, cut(path_65) + " has more than 64 path components"},
  };
  // The specific rows join the generated ones, so both kinds run through the same checks below.
  cases.insert(cases.end(), others.begin(), others.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.value.substr(0, 80));
    // A dot splits section from key, and a key without one belongs at the top level.
    // "http.idle_timeout" with "1h" becomes "http:" and, indented below it, "idle_timeout: 1h".
    size_t dot = c.key.find('.');
    std::string yaml = dot == std::string::npos ? c.key + ": " + c.value + "\n"
                                                : c.key.substr(0, dot) + ":\n  " +
                                                      c.key.substr(dot + 1) + ": " + c.value + "\n";
    // The extra port stands after the tested key, so every case also shows that decoding went on
    // past a refused value.
    std::string path = File(yaml + "port: 9100\n");
    Config config = DefaultConfig();
    test::LogCapture log(true);
    LoadConfig(path, config, {});
    // Port 9100 is expected whether or not the tested value is taken; the case's own edit is added
    // only if it has one.
    EXPECT_EQ(config, Changed([&](Config& want) {
                want.Port = 9100;
                if (c.change) c.change(want);
              }));
    if (c.problem.empty()) {
      EXPECT_EQ(log.lines(),
                (Lines{"info Loaded config file from: " + path, "info CommonConfig file loaded"}));
    } else {
      const std::string line = dot == std::string::npos ? "line 1: " : "line 2: ";
      EXPECT_EQ(log.lines(),
                (Lines{kWrong + line + c.key + ": " + c.problem, "info Use default config"}));
    }
  }
}

// The blocks build on one another. At first only the second alternative exists; the next block
// creates the first one, and both then remain for the block that gives a path of its own. Moving
// the first block further down would make it find the wrong file.
TEST_F(ConfigFileTest, LoadConfigFallsBackToTheAlternativePaths) {
  const std::string missing = Path("missing.yaml");
  const std::string yml = Path("unitscope.yml");
  const std::string yaml = Path("unitscope.yaml");
  // The views point into the two strings above, which have to outlive every load that uses this
  // array.
  const std::string_view alternatives[] = {yml, yaml};
  WriteFile(yaml, "port: 2\n");

  {
    SCOPED_TRACE("the second alternative");
    Config config = DefaultConfig();
    test::LogCapture log(true);
    LoadConfig(missing, config, alternatives);
    EXPECT_EQ(config.Port, 2);
    EXPECT_EQ(log.lines(),
              (Lines{"info Using alternative config file: " + yaml,
                     "info Loaded config file from: " + yaml, "info CommonConfig file loaded"}));
  }
  {
    SCOPED_TRACE("the first alternative wins");
    WriteFile(yml, "port: 1\n");
    Config config = DefaultConfig();
    test::LogCapture log(true);
    LoadConfig(missing, config, alternatives);
    EXPECT_EQ(config.Port, 1);
    // Both alternatives exist by now, so the position in the list decides. Only the first line is
    // compared, as it already names the file chosen.
    EXPECT_EQ(log.lines().front(), "info Using alternative config file: " + yml);
  }
  {
    SCOPED_TRACE("the given path wins");
    Config config = DefaultConfig();
    test::LogCapture log(true);
    // The alternatives are consulted only when the given path does not exist: both are still there
    // and neither is mentioned in the log.
    LoadConfig(File("port: 3\n", "given.yaml"), config, alternatives);
    EXPECT_EQ(config.Port, 3);
    EXPECT_EQ(log.lines().front(), "info Loaded config file from: " + Path("given.yaml"));
  }
  {
    SCOPED_TRACE("nothing anywhere");
    const std::string_view nowhere[] = {"/nonexistent/unitscope.yml"};
    Config config = DefaultConfig();
    test::LogCapture log(true);
    LoadConfig(missing, config, nowhere);
    EXPECT_EQ(config, DefaultConfig());
    // When nothing is found, the error names the path asked for and not the alternatives that were
    // tried.
    EXPECT_EQ(log.lines(),
              (Lines{"error Config file not found: " + missing, "info Use default config"}));
  }
}

// Paths that exist but are no readable file: nothing hangs, nothing changes.
TEST_F(ConfigFileTest, UnreadablePaths) {
  ::mkdir(Path("dir").c_str(), 0700);
  ::mkfifo(Path("fifo").c_str(), 0600);
  test::Fd socket = BindSocket(Path("socket"));
  struct Case {
    std::string path;
    // LoadConfig puts its own prefix before this text, so the same failure reads "Failed to read
    // config file: read ...: is a directory" in the log.
    std::string load_error;    // after "Failed to read config file: "
    std::string unpack_error;  // what Unpack returns
    // Empty except for the socket: Unpack logs a failure to open the file and also returns it,
    // while a path that opens but is no regular file is only returned.
    Lines unpack_log{};
  } cases[] = {
      {Path("dir"), "read " + Path("dir") + ": is a directory",
       "read " + Path("dir") + ": is a directory"},
      {Path("fifo"), "read " + Path("fifo") + ": not a regular file",
       "read " + Path("fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file", "read /dev/zero: not a regular file"},
      {Path("socket"),
       "open " + Path("socket") + ": no such device or address",
       "open " + Path("socket") + ": no such device or address",
       {"error Failed to open config file: open " + Path("socket") +
        ": no such device or address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Config config = DefaultConfig();
    {
      // The inner block ends this capture before the one for Unpack begins, so the lines of the
      // two calls are checked apart.
      test::LogCapture log(true);
      LoadConfig(c.path, config, {});
      EXPECT_EQ(config, DefaultConfig());
      EXPECT_EQ(log.lines(), (Lines{"error Failed to read config file: " + c.load_error,
                                    "info Use default config"}));
    }
    Settings settings;
    test::LogCapture log(true);
    Status unpacked = Unpack(c.path, settings);
    // Stops the test if the call succeeded, since the next line asks the status for its error.
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().text, c.unpack_error);
    EXPECT_EQ(log.lines(), c.unpack_log);
  }
}

// "-c /dev/null" is a way of saying "no configuration": the device reads as the empty file.
TEST_F(ConfigFileTest, DevNullIsTheEmptyFile) {
  // The two entry points differ on an empty file: LoadConfig counts it as loaded and leaves the
  // defaults alone, while Unpack returns an error that IsEndOfInput recognises, so its callers can
  // tell "nothing there" from a broken file.
  Config config = DefaultConfig();
  {
    test::LogCapture log(true);
    LoadConfig("/dev/null", config, {});
    EXPECT_EQ(config, DefaultConfig());
    EXPECT_EQ(log.lines(),
              (Lines{"info Loaded config file from: /dev/null", "info CommonConfig file loaded"}));
  }
  Settings settings;
  test::LogCapture log(true);
  Status unpacked = Unpack("/dev/null", settings);
  ASSERT_FALSE(unpacked.ok());
  EXPECT_TRUE(IsEndOfInput(unpacked.error())) << unpacked.error().text;
  EXPECT_EQ(log.lines(), Lines{});
}

// Unpack reads the same files as LoadConfig but picks out only its two keys; the logging and
// address keys pass without an error. A value of the wrong kind still leaves the other key
// applied, whereas malformed YAML applies nothing, not even the valid scrape_uri on the line above
// the error.
TEST_F(ConfigFileTest, UnpackReadsTheScrapeSettings) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string scrape_uri;
    bool insecure;
    std::string error{};
  } cases[] = {
      {"both", "scrape_uri: http://localhost:9100/metrics\ninsecure: yes\nport: 1\n",
       "http://localhost:9100/metrics", true},
      {"insecure in capitals", "insecure: ON\n", "", true},
      {"logging keys are not ours", "log: {level: info}\naddress: x\n", "", false},
      {"a mismatch keeps the rest", "insecure: maybe\nscrape_uri: http://x\n", "http://x", false,
       "yaml: values of the wrong kind: line 1: insecure: !!str \"maybe\" is not a boolean"},
      {"malformed", "scrape_uri: http://x\ninsecure: [\n", "", false,
       "yaml: line 3, column 1: end of sequence flow not found"},
      {"empty", "", "", false, "EOF: the file holds no YAML document"},
      {"comments only", "# scrape_uri: http://x\n", "", false,
       "EOF: the file holds no YAML document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    test::LogCapture log(true);
    Status unpacked = Unpack(File(c.yaml), settings);
    // A success is compared as an empty text, so one check covers both outcomes and error() is
    // asked only of a failed status.
    EXPECT_EQ(unpacked.ok() ? "" : unpacked.error().text, c.error);
    EXPECT_EQ(settings.ScrapeUri, c.scrape_uri);
    EXPECT_EQ(settings.Insecure, c.insecure);
    // Unpack hands decoding errors to its caller and must not log them as well.
    EXPECT_EQ(log.lines(), Lines{});
  }
}

// A missing file is no failure for Unpack: it logs one error line, returns success and leaves the
// settings as they were. Code that checks only the status cannot tell this from a file that was
// read.
TEST_F(ConfigFileTest, UnpackNeverUsesTheAlternativePaths) {
  Settings settings;
  test::LogCapture log(true);
  EXPECT_TRUE(Unpack(Path("missing.yaml"), settings).ok());
  EXPECT_EQ(log.lines(), Lines{"error " + Path("missing.yaml") + " file not found"});
  EXPECT_EQ(settings.ScrapeUri, "");
}

// The shipped example names every default, and the README shows it as it is.
// Every key is in the file with its default, except the two opt-in groups it switches on, the
// resolver families it leaves to the host, and the packaged service's log level and path.
TEST_F(ConfigFileTest, TheExampleFileHoldsTheDefaults) {
  const std::string example = UNITSCOPE_TESTS_DIR "/../packaging/unitscope.yaml";
  Config config = DefaultConfig();
  // The config starts with values chosen to differ from the expected ones, so a key missing from
  // the example file would leave its starting value behind and fail the comparison. Starting from
  // the defaults would hide such a gap.
  config.Logging = {};
  config.Address = "";
  config.Port = 0;
  config.MetricsPath = "";
  // The opposite of every switch's default, so that the file must name each.
  config.Systemd = {};
  // Each switch starts opposite to what the file should give it. A new switch needs an entry here,
  // or its absence from the example could go unnoticed.
  config.Systemd.Families = {.restart_count = false,
                             .ip_accounting = false,
                             .resource_accounting = true,
                             .timer_next_elapse = true,
                             .manager_state = false,
                             .unit_details = true,
                             .resolved = OnOffAuto::kOff,
                             .unit_pressure = true};
  config.Systemd.UserManagers = true;
  config.Systemd.CgroupRoot = "not from the file";
  config.ExporterMetrics = false;
  // The intended differences from the defaults are listed here. Another change to the example's
  // values needs an entry here as well.
  Config expected = DefaultConfig();
  expected.Logging.Level = "info";
  expected.Logging.LogPath = "/var/log/vela-exporter/unitscope/unitscope.log";
  expected.Systemd.Families.manager_state = true;
  expected.Systemd.Families.resolved = OnOffAuto::kAuto;
  expected.ExporterMetrics = true;
  config.Http = {};
  config.Scrape = {};
  Settings settings;
  // Both settings start with values the file must overwrite, for the same reason as the config
  // above.
  settings.ScrapeUri = "not from the file";
  settings.Insecure = true;
  test::LogCapture log(true);
  LoadConfig(example, config, {});
  EXPECT_EQ(config, expected);
  // The one example serves both readers, each passing over the other's keys. The log check below
  // covers both calls, so Unpack must add no line of its own.
  EXPECT_TRUE(Unpack(example, settings).ok());
  EXPECT_EQ(settings.ScrapeUri, "");
  EXPECT_FALSE(settings.Insecure);
  EXPECT_EQ(log.lines(),
            (Lines{"info Loaded config file from: " + example, "info CommonConfig file loaded"}));

  std::ifstream file(example);
  std::string content(std::istreambuf_iterator<char>(file), {});
  std::ifstream readme_file(UNITSCOPE_TESTS_DIR "/../README.md");
  std::string readme(std::istreambuf_iterator<char>(readme_file), {});
  // The README must hold the example byte for byte as one yaml block, comments included, so an
  // edit to either file has to be made in both. The closing fence follows the content directly, so
  // the example has to end with a newline for the fence to stand on its own line.
  EXPECT_NE(readme.find("```yaml\n" + content + "```\n"), std::string::npos);
}

}  // namespace
}  // namespace unitscope::config
