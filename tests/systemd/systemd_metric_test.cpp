/*
 * Scrapes the systemd families from a fake host and compares the exposition text, the order of bus
 * calls, the lines on stdout and the count of open descriptors. HostScenario() describes the host,
 * Options() points a metric at the fake bus, and Scrape() registers the families in a new registry
 * and renders them. Tests that need samples rather than text build one metric and collect it into
 * a RecordingSink. The SystemdFamilies tests need no bus: they check the family table, its
 * registration and its routes.
 */
#include "systemd/systemd_metric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/encoder.h"
#include "metrics/global_registry.h"
#include "metrics/prometheus_registry.h"
#include "support/fake_service.h"
#include "support/recording_sink.h"
#include "support/test_bus.h"
#include "systemd/family_table.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

// The macro is joined to the path as adjacent string literals, so the build has to define it as a
// quoted string.
const char* const kGoldenDir = UNITSCOPE_TESTS_DIR "/systemd/golden";

// Takes bare property maps and files them under the two interfaces a service's values are read
// from; the first argument is the service part, the second the unit part.
json Props(json service, json unit) {
  return {{"org.freedesktop.systemd1.Service", std::move(service)},
          {"org.freedesktop.systemd1.Unit", std::move(unit)}};
}

// Four microsecond values of one type, in the order active enter, active exit, inactive enter,
// inactive exit. The compiler cannot notice two of them swapped, so check calls against this
// order.
json Times(uint64_t active_enter, uint64_t active_exit, uint64_t inactive_enter,
           uint64_t inactive_exit) {
  return {{"ActiveEnterTimestamp", {{"t", active_enter}}},
          {"ActiveExitTimestamp", {{"t", active_exit}}},
          {"InactiveEnterTimestamp", {{"t", inactive_enter}}},
          {"InactiveExitTimestamp", {{"t", inactive_exit}}}};
}

// A host with units of every kind, and the oddities a real manager shows.
json HostScenario() {
  constexpr uint64_t kAll = UINT64_MAX;
  // In seconds: active since 1700000000.5, inactive from .4 to .45, and no active exit. Units that
  // are not active carry these times too, which lets a test tell "not read" from "read as zero".
  const json boot_times = Times(1700000000500000, 0, 1700000000400000, 1700000000450000);
  // Order is part of the fixture: the start time test lists its zero units in this order. A unit
  // added or moved here may need that list and the golden file changed too. device.service is
  // reported, since the kind follows from the suffix and not from the start of the name.
  json units = json::array({
      {{"name", "sshd.service"},
       {"sub_state", "running"},
       {"properties", Props({{"Type", {{"s", "notify"}}},
                             {"TasksCurrent", {{"t", 3}}},
                             {"TasksMax", {{"t", 4915}}},
                             {"NRestarts", {{"u", 0}}},
                             {"IPIngressBytes", {{"t", kAll}}},
                             {"IPEgressBytes", {{"t", kAll}}},
                             {"IPIngressPackets", {{"t", kAll}}},
                             {"IPEgressPackets", {{"t", kAll}}}},
                            boot_times)}},
      {{"name", "cron.service"},
       {"active_state", "inactive"},
       {"sub_state", "dead"},
       {"properties", Props({{"Type", {{"s", "forking"}}},
                             {"TasksCurrent", {{"t", kAll}}},
                             {"TasksMax", {{"t", kAll}}},
                             {"NRestarts", {{"u", 0}}},
                             {"IPIngressBytes", {{"t", 0}}},
                             {"IPEgressBytes", {{"t", 0}}},
                             {"IPIngressPackets", {{"t", 0}}},
                             {"IPEgressPackets", {{"t", 0}}}},
                            Times(0, 0, 0, 0))}},
      {{"name", "backup.service"},
       {"active_state", "failed"},
       {"sub_state", "failed"},
       {"properties",
        Props({{"Type", {{"s", "oneshot"}}},
               {"TasksCurrent", {{"t", 0}}},
               {"TasksMax", {{"t", 1000}}},
               {"NRestarts", {{"u", 4}}},
               {"IPIngressBytes", {{"t", 123456}}},
               {"IPEgressBytes", {{"t", 654321}}},
               {"IPIngressPackets", {{"t", 100}}},
               {"IPEgressPackets", {{"t", 200}}}},
              Times(1700000100000000, 1700000200000000, 1700000200100000, 1700000100000000))}},
      // Types a reader does not accept: no sample from those reads.
      {{"name", "odd.service"},
       {"properties", Props({{"Type", {{"u", 1}}},
                             {"TasksCurrent", {{"x", 5}}},
                             {"TasksMax", {{"x", -1}}},
                             {"NRestarts", {{"i", 2}}},
                             {"IPIngressBytes", {{"x", 1}}},
                             {"IPEgressBytes", {{"u", 1}}},
                             {"IPIngressPackets", {{"i", 1}}},
                             {"IPEgressPackets", {{"s", "1"}}}},
                            {{"ActiveEnterTimestamp", {{"x", 1}}},
                             {"ActiveExitTimestamp", {{"u", 1}}},
                             {"InactiveEnterTimestamp", {{"i", 1}}},
                             {"InactiveExitTimestamp", {{"s", "1"}}}})}},
      {{"name", "reload.service"},
       {"active_state", "reloading"},
       {"sub_state", "reload"},
       {"properties", Props({{"Type", {{"s", "simple"}}}}, boot_times)}},
      // Listed, then gone before its properties are read.
      {{"name", "vanished.service"}, {"vanished", true}},
      {{"name", "dbus.socket"},
       {"sub_state", "listening"},
       {"properties",
        {{"org.freedesktop.systemd1.Socket",
          {{"NAccepted", {{"u", 4294967295u}}},
           {"NConnections", {{"u", 2}}},
           {"NRefused", {{"u", 0}}}}},
         {"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "odd.socket"},
       {"properties",
        {{"org.freedesktop.systemd1.Socket",
          {{"NAccepted", {{"t", 1}}}, {"NConnections", {{"i", 3}}}, {"NRefused", {{"u", 9}}}}},
         {"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "logrotate.timer"},
       {"sub_state", "waiting"},
       {"properties",
        {{"org.freedesktop.systemd1.Timer", {{"LastTriggerUSec", {{"t", 1700003600250000}}}}},
         {"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "never.timer"},
       {"active_state", "inactive"},
       {"sub_state", "dead"},
       {"properties",
        {{"org.freedesktop.systemd1.Timer", {{"LastTriggerUSec", {{"t", 0}}}}},
         {"org.freedesktop.systemd1.Unit", Times(0, 0, 0, 0)}}}},
      {{"name", "-.mount"},
       {"sub_state", "mounted"},
       {"properties",
        {{"org.freedesktop.systemd1.Mount", {{"Type", {{"s", "ext4"}}}}},
         {"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "tmp.mount"},
       {"sub_state", "mounted"},
       {"properties",
        {{"org.freedesktop.systemd1.Mount", {{"Type", {{"s", "tmpfs"}}}}},
         {"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "dev-sda2.swap"},
       {"sub_state", "active"},
       {"properties", {{"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "multi-user.target"},
       {"sub_state", "active"},
       {"properties", {{"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "device.service"},
       {"active_state", "activating"},
       {"sub_state", "start"},
       {"properties", Props({{"Type", {{"s", "exec"}}}}, boot_times)}},
      // Never reported: a device, units that are not loaded.
      {{"name", "sys-devices-platform-serial8250.device"},
       {"sub_state", "plugged"},
       {"properties", {{"org.freedesktop.systemd1.Unit", boot_times}}}},
      {{"name", "ghost.service"},
       {"load_state", "not-found"},
       {"active_state", "inactive"},
       {"sub_state", "dead"}},
      {{"name", "hidden.socket"},
       {"load_state", "masked"},
       {"active_state", "inactive"},
       {"sub_state", "dead"}},
  });
  // A plain object, so that a test can add further settings, such as reply_batch, before serving
  // it.
  return {{"units", units}};
}

class SystemdMetricTest : public testing::FakeBusTest {
 protected:
  // The systemd families as the process registers them.
  SystemdMetricOptions Options(size_t window = kDefaultReadWindow) const {
    SystemdMetricOptions options;
    options.connect = ManagerConnection();
    // Bounds how many reads may be under way together; 1 makes the metric wait for each reply
    // before it sends the next read.
    options.read_window = window;
    return options;
  }

  std::string Scrape(size_t window = kDefaultReadWindow) {
    // Each scrape has its own registry and collectors, so nothing kept in them passes from one
    // scrape to the next. Printed lines go to stdout and are not part of the returned text; tests
    // that expect them capture stdout around this call.
    auto registry = std::make_shared<metrics::Registry>();
    RegisterSystemdFamilies(*registry, Options(window));
    return testing::ScrapeText(registry);
  }
};

// Covers formatting, family order and the odd property types of the host in one comparison, at the
// default read window.
TEST_F(SystemdMetricTest, WholeExpositionMatchesTheGoldenFile) {
  Serve(HostScenario());
  const std::string golden = std::string(kGoldenDir) + "/unit_families.prom";
  const std::string text = Scrape();
  testing::ExpectGolden(text, golden);
}

TEST_F(SystemdMetricTest, WindowedReadsGiveWhatOneCallAtATimeGives) {
  json scenario = HostScenario();
  // Replies come back out of order; samples and calls must not.
  scenario["reply_batch"] = 5;
  Serve(scenario);
  // The baseline: with a window of 1 no reply can overtake another, so its text and its calls
  // define the right order for the larger windows.
  const std::string one_at_a_time = Scrape(1);
  const auto calls = fake_->Calls();
  // Calls add up in the fake across scrapes, so the list is emptied before each window; otherwise
  // the comparison would see the earlier scrape's calls as well.
  fake_->ClearCalls();
  for (size_t window : {size_t{2}, kDefaultReadWindow}) {
    EXPECT_EQ(Scrape(window), one_at_a_time) << "window " << window;
    EXPECT_EQ(fake_->Calls(), calls) << "window " << window;
    fake_->ClearCalls();
  }
}

// Reads run in a window and replies are held back in batches, yet samples must come out in the
// order of the unit list, each with its own unit's value.
TEST_F(SystemdMetricTest, SamplesAndReadsFollowUnitOrder) {
  json units = json::array();
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    // Names out of alphabetical order, so that order shows.
    std::string name = "svc-" + std::to_string((i * 37) % 60) + ".service";
    names.push_back(name);
    // The value is the unit's position in the list, so a reply matched to the wrong unit shows up
    // as a wrong number.
    units.push_back(
        {{"name", name},
         {"properties", {{"org.freedesktop.systemd1.Service", {{"TasksCurrent", {{"t", i}}}}}}}});
  }
  Serve({{"units", units}, {"reply_batch", 9}});
  auto family = FindSystemdFamily("systemd_unit_tasks_current");
  ASSERT_TRUE(family.ok()) << family.error().text;
  auto metric = NewSystemdMetric(**family, Options());
  metrics::testing::RecordingSink stream;
  metric->Collect(stream);
  std::vector<std::string> emitted;
  std::vector<double> values;
  for (const auto& sample : stream.samples) {
    // at() throws if a sample has no label, instead of reading past the end.
    emitted.emplace_back(sample.label_values.at(0));
    values.push_back(sample.value);
  }
  // This comparison also proves that there are 60 samples. The loop after it runs over what was
  // emitted and would not notice a missing one.
  EXPECT_EQ(emitted, names);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i));

  // One list call comes first, then exactly one read per unit in list order, however the replies
  // were batched.
  std::vector<std::string> expected_calls = {"ListUnits"};
  for (const auto& name : names) {
    expected_calls.push_back("Get " + UnitObjectPath(name) +
                             " org.freedesktop.systemd1.Service TasksCurrent");
  }
  EXPECT_EQ(fake_->Calls(), expected_calls);
}

// The unit list already gives the active state, so a unit in another state gets 0 and its
// timestamp is not fetched. reload.service shows the difference: its ActiveEnterTimestamp is set,
// yet the sample is 0.
TEST_F(SystemdMetricTest, StartTimeOfUnitsThatAreNotActiveIsZeroWithoutARead) {
  Serve(HostScenario());
  auto family = FindSystemdFamily("systemd_unit_start_time_seconds");
  ASSERT_TRUE(family.ok()) << family.error().text;
  auto metric = NewSystemdMetric(**family, Options());
  metrics::testing::RecordingSink stream;
  metric->Collect(stream);
  std::vector<std::string> zero;
  for (const auto& sample : stream.samples) {
    if (sample.value == 0) zero.emplace_back(sample.label_values.at(0));
  }
  EXPECT_EQ(zero, (std::vector<std::string>{"cron.service", "backup.service", "reload.service",
                                            "never.timer", "device.service"}));
  for (const std::string& call : fake_->Calls()) {
    // Call texts hold escaped object paths, in which the dot of device.service is written _2e. The
    // other entries are beginnings of names and match a read of any property of those units.
    for (const char* unit : {"cron", "backup", "reload", "never", "device_2eservice"}) {
      EXPECT_EQ(call.find("/unit/" + std::string(unit)), std::string::npos) << call;
    }
  }
}

// The rows a default registration registers: the opt-in families stay out.
std::vector<const SystemdFamily*> DefaultFamilies() {
  // The pointers refer to rows of the table that SystemdFamilies() gives out, so that table has to
  // outlive this vector.
  std::vector<const SystemdFamily*> families;
  for (const SystemdFamily& family : SystemdFamilies()) {
    // Default-constructed switches stand for a configuration that sets nothing.
    if (FamilySwitches{}.Enabled(family.family_switch)) families.push_back(&family);
  }
  return families;
}

// A final newline adds no empty entry: "a\n" gives one line and "" gives none. That makes the size
// of the result the number of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(SystemdMetricTest, UnreachableManagerPrintsOneLinePerFamilyAndScrape) {
  // Neither the bus nor the private socket exists.
  test::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus_.dir() + "/no-bus");
  // The second round shows that the failure is reported again on the next scrape and not only the
  // first time.
  for (int scrape = 0; scrape < 2; ++scrape) {
    ::testing::internal::CaptureStdout();
    const std::string text = Scrape();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "");
    // The message names the private socket and not the bus address set above, so this also fixes
    // which of the two failed connections is reported.
    const std::string line = "couldn't get dbus connection: connect unix:path=" + bus_.dir() +
                             "/no-private: No such file or directory";
    // One copy for each default family, boot and watchdog ones included, since none of them can
    // connect.
    EXPECT_EQ(Lines(out), std::vector<std::string>(DefaultFamilies().size(), line));
  }
}

// The scenario has no manager properties either. The boot and watchdog families therefore find
// nothing and stay silent, which leaves the printed lines to the per-unit families alone.
TEST_F(SystemdMetricTest, FailingUnitListPrintsOneLinePerUnitFamily) {
  Serve({{"list_units_error",
          {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "Access denied"}}}});
  ::testing::internal::CaptureStdout();
  const std::string text = Scrape();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "");
  size_t per_unit = 0;
  for (const SystemdFamily* family : DefaultFamilies()) {
    per_unit += family->kind == FamilyKind::kPerUnit ? 1 : 0;
  }
  // 24 default families less 2 for boot and 4 for the watchdog. The fixed number guards against a
  // table whose rows have changed kind, which the counts below would follow without complaint.
  EXPECT_EQ(per_unit, 18u);
  EXPECT_EQ(Lines(out),
            std::vector<std::string>(
                per_unit, "could not get list of systemd units from dbus: Access denied"));
  // Only the per-unit families list units; the boot and watchdog families never do.
  size_t list_calls = 0;
  for (const std::string& call : fake_->Calls()) list_calls += call == "ListUnits" ? 1 : 0;
  // Each per-unit family asks for its own list, even after an earlier one has failed, so there are
  // as many list calls as families.
  EXPECT_EQ(list_calls, per_unit);
}

// An empty list is a valid answer and not a failure: no text and no line.
TEST_F(SystemdMetricTest, EmptyUnitListGivesNoUnitSamples) {
  Serve({{"units", json::array()}});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Scrape(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The iterator holds a descriptor on the directory while it counts, so the result includes that
// one. It is there in every call, so differences between two counts are still exact.
size_t OpenFds() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(SystemdMetricTest, EveryPathClosesItsConnections) {
  Serve(HostScenario());
  // Run once before counting, so that anything opened on first use and then kept is not taken for
  // a leak.
  Scrape();
  const size_t before = OpenFds();
  Scrape();
  Scrape(1);
  {
    ::testing::internal::CaptureStdout();
    // The inner block ends this override, so the next Serve and Scrape no longer use the missing
    // bus.
    test::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus_.dir() + "/no-bus");
    Scrape();
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(OpenFds(), before);

  Serve({{"list_units_error", {{"name", "org.freedesktop.DBus.Error.Failed"}}}});
  // Counted anew because serving a second scenario may itself change the number of open
  // descriptors.
  const size_t with_second_fake = OpenFds();
  ::testing::internal::CaptureStdout();
  Scrape();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(OpenFds(), with_second_fake);
}

// The list fixes both the names and their order: 24 default families, then 8 opt-in ones. A family
// inserted in the middle, or an opt-in one placed before the default ones, fails here.
TEST(SystemdFamilies, TableHasTheTwentyFourFamiliesThenTheOptInOnesInRegistrationOrder) {
  std::vector<std::string> names;
  for (const SystemdFamily& family : SystemdFamilies()) names.emplace_back(family.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "systemd_boot_time_seconds",
                       "systemd_boot_monotonic_seconds",
                       "systemd_unit_state",
                       "systemd_unit_info",
                       "systemd_unit_start_time_seconds",
                       "systemd_unit_tasks_current",
                       "systemd_unit_tasks_max",
                       "systemd_unit_active_enter_time_seconds",
                       "systemd_unit_active_exit_time_seconds",
                       "systemd_unit_inactive_enter_time_seconds",
                       "systemd_unit_inactive_exit_time_seconds",
                       "systemd_service_restart_total",
                       "systemd_timer_last_trigger_seconds",
                       "systemd_socket_accepted_connections_total",
                       "systemd_socket_current_connections",
                       "systemd_socket_refused_connections_total",
                       "systemd_service_ip_ingress_bytes",
                       "systemd_service_ip_egress_bytes",
                       "systemd_service_ip_ingress_packets_total",
                       "systemd_service_ip_egress_packets_total",
                       "systemd_watchdog_enabled",
                       "systemd_watchdog_last_ping_monotonic_seconds",
                       "systemd_watchdog_last_ping_time_seconds",
                       "systemd_watchdog_runtime_seconds",
                       "systemd_unit_memory_bytes",
                       "systemd_unit_cpu_seconds_total",
                       "systemd_unit_io_read_bytes_total",
                       "systemd_unit_io_write_bytes_total",
                       "systemd_timer_next_elapse_seconds",
                       "systemd_unit_sub_state",
                       "systemd_unit_result",
                       "systemd_service_main_exit_status",
                   }));
  // Registering alone is enough for the count; nothing is collected, so no manager is needed.
  metrics::Registry registry;
  RegisterSystemdFamilies(registry);
  EXPECT_EQ(registry.GetMetrics().size(), 24u);
  EXPECT_EQ(DefaultFamilies().size(), 24u);
}

// This overload takes a family by name, help and labels. A misspelt name or a differing label list
// has to come back as an error whose text tells which of the two was wrong.
TEST(SystemdFamilies, ANameOrLabelsNotInTheTableAreARegistrationError) {
  const struct {
    const char* name;
    std::vector<std::string> labels;
    const char* error;  // empty: registers
  } cases[] = {
      {"systemd_unit_tasks_current", {"name"}, ""},
      {"systemd_unit_task_current",
       {"name"},
       "no systemd family is named systemd_unit_task_current"},
      {"systemd_unit_tasks_current",
       {"name", "type"},
       "systemd family systemd_unit_tasks_current has the labels [name], not [name, type]"},
      {"systemd_watchdog_enabled", {}, ""},
  };
  for (const auto& c : cases) {
    auto metric = NewSystemdMetric(c.name, "help", c.labels);
    // A success is mapped to the empty text, so one comparison covers both the rows that register
    // and those that must fail.
    EXPECT_EQ(metric.ok() ? "" : metric.error().text, c.error) << c.name;
  }
}

TEST(SystemdFamilies, OnlyPerUnitRowsHaveRoutes) {
  for (const SystemdFamily& family : SystemdFamilies()) {
    SCOPED_TRACE(std::string(family.name));
    // Checks both directions: a per-unit row without a route fails, and so does a boot or watchdog
    // row that has one.
    EXPECT_EQ(family.routes.empty(), family.kind != FamilyKind::kPerUnit);
  }
  // The two metadata routes fill complementary labels.
  auto info = FindSystemdFamily("systemd_unit_info");
  ASSERT_TRUE(info.ok());
  using F = LabelFrom;
  // Labels are filled in order: the unit name, its type, then two places of which a service uses
  // the last and a mount the one before. The unused place is filled as empty, so both kinds have
  // four labels.
  EXPECT_EQ(RouteFor(**info, "a.service")->label_values,
            (std::vector<F>{F::kUnitName, F::kUnitType, F::kEmpty, F::kText}));
  EXPECT_EQ(RouteFor(**info, "a.mount")->label_values,
            (std::vector<F>{F::kUnitName, F::kUnitType, F::kText, F::kEmpty}));
  // A kind without a route gives a null pointer, which callers must check before they use the
  // result.
  EXPECT_EQ(RouteFor(**info, "a.swap"), nullptr);
}

}  // namespace
}  // namespace unitscope::systemd
