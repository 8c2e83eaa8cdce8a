// The exporter binary and its configuration file: where it listens, the alternative path, the
// defaults, and the "systemd" mapping against a fake manager.

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/process_fixture.h"
#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"
#include "support/test_bus.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// A directory to lay over /etc whose vela-exporter folder hides the machine's, holding `files`
// (name, content). Empty when that cannot be done here (not root).
std::string EtcLayer(const TempDir& scratch,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // Attributes in the "trusted." namespace can be set only by a privileged process, so other users
  // get the empty result and the calling tests skip.
  if (::geteuid() != 0) return {};
  std::string folder = scratch.path() + "/etc/vela-exporter";
  // The parent folder has to exist before the child. The opaque mark makes an overlay mount show
  // this folder alone instead of merging it with the one of the same name below. Any step that
  // fails gives the empty result, including a folder that already exists, so a scratch directory
  // serves for one call.
  if (::mkdir((scratch.path() + "/etc").c_str(), 0755) != 0 || ::mkdir(folder.c_str(), 0755) != 0 ||
      ::setxattr(folder.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
    return {};
  }
  // Each temporary stream closes at the end of its statement, so the files are complete on return.
  // What is returned is the layer's "etc", not the folder inside it, since that is what gets laid
  // over /etc.
  for (const auto& [name, content] : files) std::ofstream(folder + "/" + name) << content;
  return scratch.path() + "/etc";
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ExporterProcessTest, ListensWhereTheConfigFileSays) {
  const std::string path = scratch_.path() + "/unitscope.yaml";
  std::ofstream(path) << "address: 127.0.0.2\nport: 19078\nmetricsPath: /probe\n"
                         "log:\n  log_path: "
                      << scratch_.path() << "/unitscope.log\n";
  // The short option with a separate value and the long one with "=" must have the same effect, so
  // the whole run is repeated for both.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", path}, std::vector<std::string>{"--config=" + path}}) {
    SCOPED_TRACE(args.front());
    ProcessRunner exporter;
    Launch launch;
    launch.args = args;
    launch.host = "127.0.0.2";
    launch.port = 19078;
    StartWith(exporter, launch);

    HttpClient client(19078, "127.0.0.2");
    auto metrics = client.RoundTrip(RequestText("GET", "/probe"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->Header("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    // The configured path replaces the default one instead of being added to it, and the index
    // page has to link to the new path.
    auto old_path = client.RoundTrip(RequestText("GET", "/metrics"));
    ASSERT_TRUE(old_path);
    EXPECT_EQ(old_path->status, 404);
    auto page = client.RoundTrip(RequestText("GET", "/"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("href=\"/probe\">Metrics<"), std::string::npos);
    EXPECT_FALSE(HttpClient(19078, "127.0.0.1").ok());
    EXPECT_FALSE(HttpClient(kPort).ok());

    // The process is ended before its output is compared, so the lines looked for have all been
    // written.
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    EXPECT_TRUE(exporter.Stdout().starts_with(
        "Listening and serving unitscope on [http://127.0.0.2:19078]\n"));
    EXPECT_TRUE(
        InOrder(exporter.Stderr(), {
                                       "level=info msg=\"Loaded config file from: " + path + "\"\n",
                                       "level=info msg=\"CommonConfig file loaded\"\n",
                                   }));
  }
}

TEST_F(ExporterProcessTest, FallsBackToTheAlternativePath) {
  const std::string log_path = scratch_.path() + "/unitscope.log";
  // The layer holds only the name ending in ".yml", and the path on the command line does not
  // exist. The server can come up on port 19078 only if the alternative file was read.
  std::string layer =
      EtcLayer(scratch_, {{"unitscope.yml", "port: 19078\nlog:\n  log_path: " + log_path + "\n"}});
  if (layer.empty()) GTEST_SKIP() << "needs root to lay files over /etc";
  const std::string missing = scratch_.path() + "/missing.yaml";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", missing};
  launch.port = 19078;
  launch.etc_layer = layer;
  StartWith(exporter, launch);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

  const std::string alternative = "/etc/vela-exporter/unitscope.yml";
  EXPECT_TRUE(InOrder(exporter.Stderr(),
                      {
                          "level=info msg=\"Using alternative config file: " + alternative + "\"\n",
                          "level=info msg=\"Loaded config file from: " + alternative + "\"\n",
                          "level=info msg=\"CommonConfig file loaded\"\n",
                      }));
  // The scrape settings are read from the given path only; the line lands in the log, which is
  // standard error until the log file is set up.
  std::string log = exporter.Stderr() + ReadAll(log_path);
  EXPECT_NE(log.find(missing + " file not found"), std::string::npos) << log;
}

TEST_F(ExporterProcessTest, MissingConfigFileGivesTheDefaults) {
  // Even without files the layer is needed: its empty folder hides a configuration that the
  // machine may have, which would otherwise replace the defaults.
  std::string layer = EtcLayer(scratch_, {});
  if (layer.empty()) GTEST_SKIP() << "needs root to lay files over /etc";
  ProcessRunner exporter;
  Launch launch;
  launch.etc_layer = layer;
  StartWith(exporter, launch);
  auto metrics = Fetch(kPort, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");

  // The error and the "Use default config" line share one entry, so the second must directly
  // follow the first.
  EXPECT_TRUE(InOrder(exporter.Stderr(), {
                                             "level=info msg=\"unitscope version: 1.0.0\\n\"\n",
                                             "level=error msg=\"Config file not found: "
                                             "/etc/vela-exporter/unitscope.yaml\"\n"
                                             "level=info msg=\"Use default config\"\n",
                                         }));
  EXPECT_TRUE(exporter.Stdout().starts_with(
      "Listening and serving unitscope on [http://127.0.0.1:9078]\n"));
}

// The exposition without the families whose names start with one of `prefixes`.
std::string WithoutFamilies(const std::string& text, const std::vector<std::string>& prefixes) {
  // Works line by line. The comment prefix is cut off first, so "# TYPE process_open_fds gauge" is
  // judged by "process_open_fds gauge" and goes together with its samples. Prefixes match from the
  // start of the name, so "process_" drops every family that begins with it. Each kept line gets
  // its line break back, which leaves text that ends with one unchanged.
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view name = line;
    for (std::string_view comment : {"# HELP ", "# TYPE "}) {
      if (name.rfind(comment, 0) == 0) name.remove_prefix(comment.size());
    }
    bool dropped = false;
    for (const std::string& prefix : prefixes) dropped = dropped || name.rfind(prefix, 0) == 0;
    if (!dropped) kept += line + "\n";
  }
  return kept;
}

// The "systemd" mapping against a fake manager: without it, or with the shipped example file,
// the exposition and the calls are those of the built-in defaults; each key changes what it
// names; an invalid pattern is a warning in the log, and its default serves.
TEST_F(ExporterProcessTest, SystemdSettingsShapeTheExpositionAndTheCalls) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  // The inner keys are D-Bus type codes: "t" is an unsigned 64-bit and "u" an unsigned 32-bit
  // integer. The CPU time is in nanoseconds, so 2500000000 must appear as 2.5 seconds.
  // IOWriteBytes holds the largest value there is, for which no series may appear.
  const nlohmann::json resources = {
      {"MemoryCurrent", {{"t", 1048576}}}, {"CPUUsageNSec", {{"t", 2500000000}}},
      {"IOReadBytes", {{"t", 4096}}},      {"IOWriteBytes", {{"t", UINT64_MAX}}},
      {"NRestarts", {{"u", 3}}},           {"IPIngressBytes", {{"t", 7}}}};
  // The units differ on purpose: a service and a slice with the same figures, a service without
  // properties that the include pattern must filter out, and a device that the defaults must leave
  // out.
  const nlohmann::json scenario = {
      {"units",
       {{{"name", "web.service"},
         {"properties", {{"org.freedesktop.systemd1.Service", resources}}}},
        {{"name", "user.slice"}, {"properties", {{"org.freedesktop.systemd1.Slice", resources}}}},
        {{"name", "cron.service"}},
        {{"name", "sda.device"}}}},
      {"objects",
       {{"/org/freedesktop/systemd1",
         {{"org.freedesktop.systemd1.Manager",
           {{"SystemState", {{"s", "degraded"}}},
            {"NFailedUnits", {{"u", 2}}},
            {"NJobs", {{"u", 0}}},
            {"Version", {{"s", "252.22-1~deb12u1"}}}}}}}}}};
  FakeService fake(scenario, bus.dir());
  ASSERT_TRUE(fake.ok()) << fake.error();

  std::ifstream shipped_file(UNITSCOPE_TESTS_DIR "/../packaging/unitscope.yaml");
  std::string shipped(std::istreambuf_iterator<char>(shipped_file), {});
  // The dot does not match a line break, so only the rest of that line is replaced. LOG is a
  // marker that scrape() exchanges for a path of its own, which keeps the example from writing to
  // its configured log file.
  shipped = std::regex_replace(shipped, std::regex("log_path: .*"), "log_path: LOG");
  struct Scraped {
    std::string metrics;
    std::vector<std::string> calls;
    std::string log;
    std::string out;
  };
  // Runs one exporter from start to exit with the given configuration and returns what a single
  // scrape produced. The units and the bus are the same for every run, so differences between two
  // results come from the YAML.
  auto scrape = [&](std::string yaml) {
    Scraped scraped;
    // A new directory for each run, so the log holds nothing of earlier ones. The text is copied
    // into the result before the directory goes away.
    TempDir logs;
    const std::string log_path = logs.path() + "/unitscope.log";
    // The match is case-sensitive, so the keys "log" and "log_path" stay untouched.
    yaml = std::regex_replace(yaml, std::regex("LOG"), log_path);
    const std::string config = scratch_.path() + "/unitscope.yaml";
    std::ofstream(config) << yaml;
    ProcessRunner exporter;
    Launch launch;
    launch.args = {"-c", config};
    launch.bus_address = bus.address();
    StartWith(exporter, launch);
    // Forgets the calls made during startup. The list is read again before the process is told to
    // stop, so it covers the scrape and not the shutdown.
    fake.ClearCalls();
    auto metrics = Fetch(kPort, "GET", "/metrics");
    EXPECT_TRUE(metrics && metrics->status == 200);
    if (metrics) scraped.metrics = metrics->body;
    scraped.calls = fake.Calls();
    exporter.Signal(SIGTERM);
    EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
    // The log and standard output are read after the exit, when nothing more can be added to them.
    scraped.log = LogText(log_path).value_or("");
    scraped.out = exporter.Stdout();
    return scraped;
  };

  // The baseline for the runs below: without a "systemd" mapping, restarts and IP traffic are
  // shown, while unit resources and devices are not.
  const Scraped absent = scrape("log:\n  log_path: LOG\n");
  EXPECT_NE(absent.metrics.find("systemd_service_restart_total{name=\"web.service\"} 3\n"),
            std::string::npos)
      << absent.metrics;
  EXPECT_NE(absent.metrics.find("systemd_service_ip_ingress_bytes{name=\"web.service\"} 7\n"),
            std::string::npos);
  EXPECT_EQ(absent.metrics.find("systemd_unit_memory_bytes"), std::string::npos);
  EXPECT_EQ(absent.metrics.find("sda.device"), std::string::npos);
  // The example switches on the manager state and the exporter's own figures: their families
  // come on top of the default exposition, which is otherwise the same, and the manager state
  // costs its four reads after the default calls and nothing else.
  const Scraped example = scrape(shipped);
  // The whole text is compared, so a setting in the example file that departs from a built-in
  // default fails here, as does a changed default that the file does not follow.
  EXPECT_EQ(WithoutFamilies(example.metrics,
                            {"systemd_manager_state", "systemd_failed_units", "systemd_queued_jobs",
                             "systemd_version_info", "process_", "unitscope_"}),
            absent.metrics);
  for (const char* line :
       {"systemd_manager_state{state=\"degraded\"} 1\n",
        "systemd_manager_state{state=\"running\"} 0\n", "systemd_failed_units 2\n",
        "systemd_queued_jobs 0\n", "systemd_version_info{version=\"252.22-1~deb12u1\"} 1\n",
        "unitscope_scrape_collector_success{collector=\"systemd_manager_state\"} 1\n",
        "# TYPE process_cpu_seconds_total counter\n"}) {
    EXPECT_NE(example.metrics.find(line), std::string::npos) << line << example.metrics;
  }
  // Comparing the lists also fixes the order and the number of calls: the default ones first, then
  // these four reads, once each.
  std::vector<std::string> example_calls = absent.calls;
  for (const char* property : {"SystemState", "NFailedUnits", "NJobs", "Version"}) {
    example_calls.push_back(
        std::string("Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ") + property);
  }
  EXPECT_EQ(example.calls, example_calls);
  // No resolver on this bus: by default each resolver family says so on every scrape; the
  // example leaves them to the host, which has none, so they are quiet.
  EXPECT_NE(absent.out.find("Error getting cache statistics"), std::string::npos) << absent.out;
  EXPECT_EQ(example.out.find("Error"), std::string::npos) << example.out;
  EXPECT_EQ(example.log.find("Invalid unit pattern"), std::string::npos) << example.log;

  // Single quotes keep the YAML reader from touching the backslashes, so the pattern arrives as
  // web\..*|user\.slice. It admits web.service and user.slice but not cron.service. The plain word
  // "no" must count as false, just like "false".
  const Scraped changed = scrape(
      "log:\n  log_path: LOG\nsystemd:\n  unit_include: 'web\\..*|user\\.slice'\n"
      "  restart_count: false\n  ip_accounting: no\n  resource_accounting: true\n");
  const std::string memory =
      "systemd_unit_memory_bytes{name=\"user.slice\",type=\"slice\"} 1.048576e+06\n";
  EXPECT_NE(changed.metrics.find(memory), std::string::npos) << changed.metrics;
  EXPECT_NE(changed.metrics.find(
                "systemd_unit_cpu_seconds_total{name=\"web.service\",type=\"service\"} 2.5\n"),
            std::string::npos);
  EXPECT_NE(changed.metrics.find("systemd_unit_io_read_bytes_total{name=\"web.service\""),
            std::string::npos);
  EXPECT_EQ(changed.metrics.find("systemd_unit_io_write_bytes_total"), std::string::npos);
  for (const char* gone :
       {"systemd_service_restart_total", "systemd_service_ip_", "cron.service"}) {
    EXPECT_EQ(changed.metrics.find(gone), std::string::npos) << gone;
  }
  // A family that is switched off must not be asked for either, and a filtered unit must not be
  // read. Object paths write the dot as "_2e", so cron.service would show up as cron_2eservice.
  for (const std::string& call : changed.calls) {
    EXPECT_EQ(call.find("NRestarts"), std::string::npos);
    EXPECT_EQ(call.find("IPIngressBytes"), std::string::npos);
    EXPECT_EQ(call.find("cron_2eservice"), std::string::npos);
  }

  // The parenthesis is never closed, so the pattern does not compile. Output equal to the baseline
  // shows that the default exclusion still applies and that sda.device stays hidden.
  const Scraped invalid = scrape("log:\n  log_path: LOG\nsystemd:\n  unit_exclude: '(device'\n");
  EXPECT_EQ(invalid.metrics, absent.metrics);
  EXPECT_NE(invalid.log.find("[WARNING] Invalid unit pattern \"(device\": missing ): (device, "
                             "using the default\n"),
            std::string::npos)
      << invalid.log;
}

// The exporter's own figures against what /proc says of the running process, in both formats.
TEST_F(ExporterProcessTest, ExporterMetricsDescribeTheRunningProcess) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService fake({{"units", {{{"name", "web.service"}}}}}, bus.dir());
  ASSERT_TRUE(fake.ok()) << fake.error();
  TempDir logs;
  const std::string config = scratch_.path() + "/unitscope.yaml";
  std::ofstream(config) << "log:\n  log_path: " << logs.path()
                        << "/unitscope.log\nexporter_metrics: true\n";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", config};
  launch.bus_address = bus.address();
  // Taken before the launch as the lower bound for the reported start time. The checks below allow
  // a second or two of slack, because time() gives whole seconds only.
  const double started = static_cast<double>(time(nullptr));
  StartWith(exporter, launch);
  // Two scrapes are needed: the request counter can include the first only once it has been
  // answered, so the second reply is the one examined.
  ASSERT_TRUE(Fetch(kPort, "GET", "/metrics"));
  auto reply = Fetch(kPort, "GET", "/metrics");
  ASSERT_TRUE(reply && reply->status == 200);
  const std::string& text = reply->body;
  // The leading line break keeps a name from matching inside a comment or another name, and the
  // space after it rules out longer names. For process_open_fds, 16 characters, the number starts
  // 16 + 2 = 18 places after the match. A missing series is recorded as a failure and gives -1,
  // since gtest's fatal assertions cannot be used in a function that returns a value.
  auto value = [&](const std::string& series) -> double {
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << series << " in\n" << text;
      return -1;
    }
    return std::stod(text.substr(at + series.size() + 2));
  };
  const std::string proc = "/proc/" + std::to_string(exporter.pid());
  std::ifstream limits_file(proc + "/limits");
  std::string limits(std::istreambuf_iterator<char>(limits_file), {});
  std::smatch max_files;
  // The first number in that row is the soft limit, which process_max_fds has to report. The file
  // exists only while the exporter runs, so it is read before the signal.
  ASSERT_TRUE(std::regex_search(limits, max_files, std::regex("Max open files +([0-9]+)")));

  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE unitscope_dbus_calls_total counter\n"), std::string::npos);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_LT(value("process_cpu_seconds_total"), 30);
  // Wide bounds that still catch a wrong unit: the value must lie between 1048576 and 1073741824
  // bytes, and a count of pages or kilobytes would usually fall below that.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_LT(value("process_resident_memory_bytes"), 1 << 30);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_EQ(value("process_max_fds"), std::stod(max_files[1]));
  EXPECT_GE(value("process_start_time_seconds"), started - 2);
  EXPECT_LE(value("process_start_time_seconds"), static_cast<double>(time(nullptr)) + 1);
  // The labels must come in alphabetical order, and the revision is either exactly 12 lowercase
  // hex digits or the word "unknown".
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nunitscope_build_info\\{compiler=\"[^\"]+\",revision=\"([0-9a-f]{12}|"
                       "unknown)\",version=\"[^\"]+\"\\} 1\n")))
      << text;
  // The first scrape was answered before the second gathered; the second is in flight.
  EXPECT_EQ(value("unitscope_http_requests_total{code=\"200\",handler=\"/metrics\"}"), 1);
  EXPECT_EQ(value("unitscope_scrapes_in_flight"), 1);
  EXPECT_EQ(value("unitscope_scrape_collector_success{collector=\"systemd_unit_state\"}"), 1);
  EXPECT_GE(value("unitscope_scrape_collector_duration_seconds{collector=\"systemd_unit_state\"}"),
            0);
  // Two scrapes' unit lists at least, every one answered.
  EXPECT_GE(value("unitscope_dbus_calls_total{peer=\"systemd\",result=\"ok\"}"), 2 * 18);
  EXPECT_EQ(value("unitscope_dbus_calls_total{peer=\"systemd\",result=\"timeout\"}"), 0);

  auto proto = Fetch(kPort, "GET", "/metrics",
                     {"Accept: application/vnd.google.protobuf;"
                      "proto=io.prometheus.client.MetricFamily;encoding=delimited"});
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->status, 200u);
  // Protobuf stores strings as plain bytes, so the family name can be searched for in the binary
  // body without decoding it.
  EXPECT_NE(proto->body.find("process_cpu_seconds_total"), std::string::npos);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

}  // namespace
}  // namespace unitscope::test
