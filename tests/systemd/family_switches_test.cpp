// The configurable side of the systemd families: which optional families are registered, which
// units the per-unit families select, and the opt-in resource families.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/global_registry.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "systemd/family_table.h"
#include "systemd/systemd_metric.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

// Serves made-up hosts over a fake bus, scrapes them through the registered families, and compares
// both the samples and the bus calls made to get them. The hosts are built as JSON in which each
// property value sits under its D-Bus type code. The fixture turns samples and logged calls into
// maps, so a surplus sample or read fails a test as a missing one does. The fake's call log is
// shared state: a test that counts calls for several cases must clear it before each one. Two
// tests need no bus and check the time decoding and the pattern handling directly.
constexpr uint64_t kAll = UINT64_MAX;

// The key inside each value is the D-Bus type code, and "t" is an unsigned 64-bit integer. The
// families expect that type here: odd.slice offers the same four names under "x", "u", "s" and "i"
// and yields nothing.
json Resources(uint64_t memory, uint64_t cpu_ns, uint64_t read, uint64_t written) {
  return {{"MemoryCurrent", {{"t", memory}}},
          {"CPUUsageNSec", {{"t", cpu_ns}}},
          {"IOReadBytes", {{"t", read}}},
          {"IOWriteBytes", {{"t", written}}}};
}

// Units with a control group of each kind, one without accounting, and units that have none.
json ResourceHost() {
  json web = Resources(52428800, 1500000000, 4096, 8192);
  // The update merges by key, so the four resource values set above stay. Only web.service carries
  // restart, task and IP counts; quiet.service has the same interface without them.
  web.update({{"Type", {{"s", "simple"}}},
              {"TasksCurrent", {{"t", 4}}},
              {"TasksMax", {{"t", 100}}},
              {"NRestarts", {{"u", 2}}},
              {"IPIngressBytes", {{"t", 10}}},
              {"IPEgressBytes", {{"t", 20}}},
              {"IPIngressPackets", {{"t", 1}}},
              {"IPEgressPackets", {{"t", 2}}}});
  json units = json::array({
      {{"name", "web.service"}, {"properties", {{"org.freedesktop.systemd1.Service", web}}}},
      // Accounting off: systemd reports all 64 bits set, and no sample follows.
      {{"name", "quiet.service"},
       {"properties", {{"org.freedesktop.systemd1.Service", Resources(kAll, kAll, kAll, 0)}}}},
      {{"name", "session-3.scope"},
       {"properties", {{"org.freedesktop.systemd1.Scope", Resources(1024, 250000000, 0, kAll)}}}},
      {{"name", "user.slice"},
       {"properties",
        {{"org.freedesktop.systemd1.Slice", Resources(2048, 3000000000, 512, 1024)}}}},
      // A value of another type gives no sample either.
      {{"name", "odd.slice"},
       {"properties",
        {{"org.freedesktop.systemd1.Slice",
          {{"MemoryCurrent", {{"x", 5}}},
           {"CPUUsageNSec", {{"u", 5}}},
           {"IOReadBytes", {{"s", "5"}}},
           {"IOWriteBytes", {{"i", 5}}}}}}}},
      {{"name", "sshd.socket"}},
      {{"name", "tmp.mount"}},
      {{"name", "sys-devices-a.device"}},
  });
  return {{"units", units}};
}

// The base class owns the fake bus, and this fixture adds a default host and two views of a
// scrape: the values that came out and the property reads that went in.
class FamilySwitchesTest : public testing::FakeBusTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since serving a host relies on the fake it prepares.
    FakeBusTest::SetUp();
    Serve(ResourceHost());
  }

  // One scrape of the families registered with these options, as
  // "family{label,label}" -> value.
  std::map<std::string, double> Scrape(SystemdMetricOptions options) {
    // The options arrive by value, so pointing them at the fake bus leaves the caller's copy
    // alone. A connection that a test sets beforehand is overwritten here.
    options.connect = ManagerConnection();
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    std::map<std::string, double> samples;
    for (const auto& metric : registry.GetMetrics()) {
      metrics::testing::RecordingSink stream;
      metric->Collect(stream);
      for (const auto& sample : stream.samples) {
        // Label values are joined in order without their names, so web.service's memory becomes
        // "systemd_unit_memory_bytes{web.service,service}". A family without labels ends in "{}".
        std::string key = sample.desc->name + "{";
        for (size_t i = 0; i < sample.label_values.size(); ++i) {
          key += i ? "," : "";
          key += sample.label_values[i];
        }
        // Two samples with the same name and labels would collapse into one entry, the later value
        // winning, so this map cannot show duplicates.
        samples[key + "}"] = sample.value;
      }
    }
    return samples;
  }

  // The properties read, as "interface.property" -> the number of reads.
  std::map<std::string, int> PropertiesRead() const {
    std::map<std::string, int> read;
    for (const std::string& call : fake_->Calls()) {
      if (!call.starts_with("Get ")) continue;
      // A logged read has the form "Get path interface property". Searching from index 4 skips the
      // blank after "Get" and finds the one that ends the path, so the text after it starts at the
      // interface.
      const size_t interface = call.find(' ', 4) + 1;
      std::string what = call.substr(interface);
      // The remaining blank separates interface and property. Replacing it turns
      // "org.freedesktop.systemd1.Service MemoryCurrent" into
      // "org.freedesktop.systemd1.Service.MemoryCurrent". The object path is gone by now, so reads
      // of different units add up under one key.
      what[what.find(' ')] = '.';
      ++read[what];
    }
    return read;
  }
};

TEST_F(FamilySwitchesTest, ResourceFamiliesReadTheControlGroupOfEachUnitKind) {
  SystemdMetricOptions options;
  options.families.resource_accounting = true;
  const auto samples = Scrape(options);
  std::map<std::string, double> resources;
  for (const auto& [key, value] : samples) {
    // Comparing the position with 0 makes these prefix tests. They leave out the other families
    // that are on by default, whose samples are not the concern here.
    if (key.find("systemd_unit_memory") == 0 || key.find("systemd_unit_cpu") == 0 ||
        key.find("systemd_unit_io_") == 0) {
      resources[key] = value;
    }
  }
  // Whole maps are compared, so the gaps matter: quiet.service has only its write count, because 0
  // is a real reading while all bits set is not, session-3.scope lacks the write count, and
  // odd.slice is absent. CPU time is converted from nanoseconds, 1500000000 giving 1.5 seconds.
  EXPECT_EQ(resources, (std::map<std::string, double>{
                           {"systemd_unit_memory_bytes{web.service,service}", 52428800},
                           {"systemd_unit_memory_bytes{session-3.scope,scope}", 1024},
                           {"systemd_unit_memory_bytes{user.slice,slice}", 2048},
                           {"systemd_unit_cpu_seconds_total{web.service,service}", 1.5},
                           {"systemd_unit_cpu_seconds_total{session-3.scope,scope}", 0.25},
                           {"systemd_unit_cpu_seconds_total{user.slice,slice}", 3},
                           {"systemd_unit_io_read_bytes_total{web.service,service}", 4096},
                           {"systemd_unit_io_read_bytes_total{session-3.scope,scope}", 0},
                           {"systemd_unit_io_read_bytes_total{user.slice,slice}", 512},
                           {"systemd_unit_io_write_bytes_total{web.service,service}", 8192},
                           {"systemd_unit_io_write_bytes_total{quiet.service,service}", 0},
                           {"systemd_unit_io_write_bytes_total{user.slice,slice}", 1024},
                       }));
  // Each unit with a control group costs one read per family, on its kind's interface; the
  // others cost none.
  const auto read = PropertiesRead();
  for (const char* property : {"MemoryCurrent", "CPUUsageNSec", "IOReadBytes", "IOWriteBytes"}) {
    SCOPED_TRACE(property);
    const std::string p = property;
    EXPECT_EQ(read.at("org.freedesktop.systemd1.Scope." + p), 1);
    // Two slices are read, user.slice and odd.slice. The wrong type in odd.slice shows only in the
    // reply, so its read is still spent. A property that was not read at all makes at() throw,
    // which also fails the test.
    EXPECT_EQ(read.at("org.freedesktop.systemd1.Slice." + p), 2);
  }
  EXPECT_EQ(read.at("org.freedesktop.systemd1.Service.MemoryCurrent"), 2);
  size_t resource_reads = 0;
  for (const auto& [what, count] : read) {
    for (const char* p : {".MemoryCurrent", ".CPUUsageNSec", ".IOReadBytes", ".IOWriteBytes"}) {
      if (what.ends_with(p)) resource_reads += count;
    }
  }
  // Five units have a control group: two services, one scope and two slices. Matching on the
  // ending counts a read on any interface, so asking the socket, mount or device for one of these
  // properties would push the total above 20.
  EXPECT_EQ(resource_reads, 5u * 4);
}

TEST_F(FamilySwitchesTest, SwitchesDecideWhichFamiliesExistAndWhatIsRead) {
  const std::vector<std::string> restart = {"systemd_service_restart_total"};
  const std::vector<std::string> ip = {
      "systemd_service_ip_ingress_bytes", "systemd_service_ip_egress_bytes",
      "systemd_service_ip_ingress_packets_total", "systemd_service_ip_egress_packets_total"};
  const std::vector<std::string> resources = {
      "systemd_unit_memory_bytes", "systemd_unit_cpu_seconds_total",
      "systemd_unit_io_read_bytes_total", "systemd_unit_io_write_bytes_total"};
  const std::vector<std::string> properties_of_restart = {"NRestarts"};
  const std::vector<std::string> properties_of_ip = {"IPIngressBytes", "IPEgressBytes",
                                                     "IPIngressPackets", "IPEgressPackets"};
  const std::vector<std::string> properties_of_resources = {"MemoryCurrent", "CPUUsageNSec",
                                                            "IOReadBytes", "IOWriteBytes"};
  // Each row pairs a set of switches with the groups that should be on. Switches left unnamed keep
  // their defaults, so the first row pins those defaults: restart and IP counts on, resource
  // accounting off.
  const struct {
    FamilySwitches switches;
    bool restart, ip, resources;
  } cases[] = {
      {{}, true, true, false},
      {{.restart_count = false}, false, true, false},
      {{.ip_accounting = false}, true, false, false},
      {{.resource_accounting = true}, true, true, true},
      {{.restart_count = false, .ip_accounting = false, .resource_accounting = false},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.restart << c.ip << c.resources);
    SystemdMetricOptions options;
    options.families = c.switches;
    options.connect = ManagerConnection();
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    std::set<std::string> registered;
    for (const SystemdFamily& family : SystemdFamilies()) {
      // The expected set comes from the family table filtered by the same switches. Its size is
      // compared with the registry, and the name checks below then tie each group to its switch.
      if (c.switches.Enabled(family.family_switch)) registered.insert(std::string(family.name));
    }
    EXPECT_EQ(registry.GetMetrics().size(), registered.size());
    auto expect = [&](const std::vector<std::string>& names, bool on) {
      for (const std::string& name : names) EXPECT_EQ(registered.count(name), on ? 1u : 0u);
    };
    expect(restart, c.restart);
    expect(ip, c.ip);
    expect(resources, c.resources);

    // A family that is off costs nothing on the bus: not even its connection's unit list.
    fake_->ClearCalls();
    // Clearing the log just before this loop limits the counts below to what collecting costs.
    for (const auto& metric : registry.GetMetrics()) testing::CollectOnce(*metric);
    size_t lists = 0;
    std::set<std::string> properties;
    for (const std::string& call : fake_->Calls()) {
      if (call == "ListUnits") ++lists;
      // The property is the last word of the call. A set is enough because the checks below ask
      // whether a property was read, not how often.
      if (call.starts_with("Get ")) properties.insert(call.substr(call.rfind(' ') + 1));
    }
    // Each optional family that is on adds one unit listing to a base of 13. The default switches
    // give 13 + 1 + 4 = 18, all groups together 22, and none of them 13.
    EXPECT_EQ(lists, 13u + (c.restart ? 1 : 0) + (c.ip ? 4 : 0) + (c.resources ? 4 : 0));
    auto expect_read = [&](const std::vector<std::string>& names, bool on) {
      for (const std::string& name : names) {
        EXPECT_EQ(properties.count(name), on ? 1u : 0u) << name;
      }
    };
    expect_read(properties_of_restart, c.restart);
    expect_read(properties_of_ip, c.ip);
    expect_read(properties_of_resources, c.resources);
  }
}

// Timers with each kind of next elapse; values in microseconds, as systemd gives them.
json TimerHost() {
  // All timers share one last trigger, so they differ only in the two next-elapse values. Those
  // are passed as whole typed values to let a row choose a wrong type.
  auto timer = [](const char* name, json realtime, json monotonic) {
    return json{{"name", name},
                {"properties",
                 {{"org.freedesktop.systemd1.Timer",
                   {{"LastTriggerUSec", {{"t", 1700000000000000}}},
                    {"NextElapseUSecRealtime", std::move(realtime)},
                    {"NextElapseUSecMonotonic", std::move(monotonic)}}}}}};
  };
  json units = json::array({
      timer("calendar.timer", {{"t", 1700086400500000}}, {{"t", 0}}),
      // Calendar and monotonic triggers: the calendar one is what is reported.
      timer("both.timer", {{"t", 1700090000000000}}, {{"t", 60000000}}),
      timer("boot.timer", {{"t", 0}}, {{"t", 7200000000}}),
      timer("unset.timer", {{"t", kAll}}, {{"t", 30000000}}),
      // No next elapse: a timer that is stopped, or whose triggers all lie behind it.
      timer("elapsed.timer", {{"t", 0}}, {{"t", 0}}),
      timer("stopped.timer", {{"t", kAll}}, {{"t", kAll}}),
      timer("odd.timer", {{"x", 1700086400000000}}, {{"t", 0}}),
      timer("odd-monotonic.timer", {{"t", 0}}, {{"u", 5}}),
      {{"name", "web.service"}},
  });
  return {{"units", units}};
}

TEST_F(FamilySwitchesTest, TimerNextElapseIsReadInTheLastTriggerPassWhenSwitchedOn) {
  Serve(TimerHost());
  // The wall clock 1,699,990,000 s ahead of the monotonic one.
  auto clock_offset = [] { return int64_t{1699990000000000}; };
  // The expected values cover both sources. calendar.timer is its wall-clock value divided by a
  // million, while boot.timer adds 7200 s of monotonic time to the clock offset, giving
  // 1699997200. The four timers missing here must yield no sample.
  const std::map<std::string, double> next_elapse = {
      {"systemd_timer_next_elapse_seconds{calendar.timer}", 1700086400.5},
      {"systemd_timer_next_elapse_seconds{both.timer}", 1700090000},
      {"systemd_timer_next_elapse_seconds{boot.timer}", 1699990000 + 7200},
      {"systemd_timer_next_elapse_seconds{unset.timer}", 1699990000 + 30},
  };
  // These are names as they appear in object paths, where "-" is written "_2d". The ".timer"
  // ending, escaped as "_2etimer", is added where the paths are compared.
  const std::vector<std::string> timers = {"calendar", "both",    "boot", "unset",
                                           "elapsed",  "stopped", "odd",  "odd_2dmonotonic"};
  std::map<std::string, double> last_trigger_off;
  std::vector<std::string> calls_off;
  // The run with the switch off must come first, because it records the samples and calls that the
  // later runs are measured against. The second window overwrites the first one's record, so both
  // "on" runs, including the one with window 1, are held to the call order seen with the default
  // window.
  for (bool on : {false, true}) {
    for (size_t window : {size_t{1}, kDefaultReadWindow}) {
      SCOPED_TRACE(::testing::Message() << "on " << on << " window " << window);
      SystemdMetricOptions options;
      options.families.timer_next_elapse = on;
      options.read_window = window;
      options.wall_minus_monotonic_us = clock_offset;
      fake_->ClearCalls();
      std::map<std::string, double> last_trigger;
      std::map<std::string, double> elapse;
      for (const auto& [key, value] : Scrape(options)) {
        if (key.starts_with("systemd_timer_last_trigger_seconds")) last_trigger[key] = value;
        if (key.starts_with("systemd_timer_next_elapse_seconds")) elapse[key] = value;
      }
      EXPECT_EQ(elapse, on ? next_elapse : (std::map<std::string, double>{}));
      // Every timer keeps its last trigger, including those that have no next elapse.
      EXPECT_EQ(last_trigger.size(), timers.size());
      if (!on) {
        last_trigger_off = last_trigger;
        calls_off = fake_->Calls();
        for (const std::string& call : calls_off) {
          EXPECT_EQ(call.find("NextElapse"), std::string::npos) << call;
        }
        continue;
      }
      EXPECT_EQ(last_trigger, last_trigger_off);

      // The timer's reads follow its last trigger's, in the same pass: the calls off, with the
      // two reads of each timer after its LastTriggerUSec, and no other call added.
      std::vector<std::string> expected;
      for (const std::string& call : calls_off) {
        expected.push_back(call);
        if (!call.ends_with(" org.freedesktop.systemd1.Timer LastTriggerUSec")) continue;
        // Cutting after the last blank keeps the path and interface of this very timer, so
        // appending another property name gives the exact call expected next.
        const std::string read = call.substr(0, call.rfind(' ') + 1);
        expected.push_back(read + "NextElapseUSecRealtime");
        expected.push_back(read + "NextElapseUSecMonotonic");
      }
      EXPECT_EQ(fake_->Calls(), expected);
      const auto read = PropertiesRead();
      // All eight timers are read once for each property, even the ones that give no sample. The
      // monotonic value is fetched also when the wall-clock one would do.
      EXPECT_EQ(read.at("org.freedesktop.systemd1.Timer.NextElapseUSecRealtime"), 8);
      EXPECT_EQ(read.at("org.freedesktop.systemd1.Timer.NextElapseUSecMonotonic"), 8);
      for (const std::string& timer : timers) {
        EXPECT_NE(std::find(expected.begin(), expected.end(),
                            "Get /org/freedesktop/systemd1/unit/" + timer +
                                "_2etimer org.freedesktop.systemd1.Timer NextElapseUSecRealtime"),
                  expected.end())
            << timer;
      }
    }
  }
  // The family is no collector of its own: registering it changes no count of collectors.
  for (bool on : {false, true}) {
    SystemdMetricOptions options;
    options.families.timer_next_elapse = on;
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    // The count stays at 24 with the switch on or off, since the values come out of the
    // last-trigger collector. Nothing is collected here, so no connection is needed.
    EXPECT_EQ(registry.GetMetrics().size(), 24u);
  }
}

TEST(TimerNextElapse, ANextElapseThatCannotBeReadGivesNoSample) {
  constexpr uint64_t kMonotonic = 7200000000;
  // An empty input stands for a property that could not be read, and an empty result for no
  // sample. Either input missing gives no sample, even next to a usable value. A wall time of 0 or
  // all bits set falls back to the monotonic one.
  const struct {
    std::optional<uint64_t> wall, monotonic;
    std::optional<double> seconds;
  } cases[] = {
      {1700000000000000, 0, 1700000000},
      {1700000000000000, std::nullopt, std::nullopt},
      {std::nullopt, kMonotonic, std::nullopt},
      {0, kMonotonic, 1000 + 7200},
      {kAll, kMonotonic, 1000 + 7200},
      {0, 0, std::nullopt},
      {kAll, kAll, std::nullopt},
      // Near the marker the sum must not wrap to a time in the past.
      {0, kAll - 1, (1e9 + static_cast<double>(kAll - 1)) / 1e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wall.value_or(42) << " " << c.monotonic.value_or(42));
    // The offset is 1000 s in microseconds, so 7200 s of monotonic time decodes to 8200. In 64-bit
    // integers the last row's sum would wrap to 999999998, roughly 1000 s, so the expected value
    // is computed in floating point.
    EXPECT_EQ(DecodeWallOrMonotonic(c.wall, c.monotonic, 1000000000), c.seconds);
  }
}

TEST_F(FamilySwitchesTest, PatternsSelectTheUnitsEveryUnitFamilyReads) {
  // A pattern has to match the whole unit name. That is why excluding "service" in the last row
  // removes nothing, and even the device is reported there.
  const struct {
    const char* include;
    const char* exclude;
    std::vector<std::string> units;  // those with a systemd_unit_state sample
  } cases[] = {
      {".*",
       ".*\\.(device)",
       {"web.service", "quiet.service", "session-3.scope", "user.slice", "odd.slice", "sshd.socket",
        "tmp.mount"}},
      {".*\\.service", "", {"web.service", "quiet.service"}},
      {".*",
       ".*\\.(device|slice|scope)",
       {"web.service", "quiet.service", "sshd.socket", "tmp.mount"}},
      // Whole names only: "web" alone matches no unit, "service" is not a prefix match.
      {"web", "", {}},
      {".*",
       "service",
       {"web.service", "quiet.service", "session-3.scope", "user.slice", "odd.slice", "sshd.socket",
        "tmp.mount", "sys-devices-a.device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.include) + " / " + c.exclude);
    SystemdMetricOptions options;
    options.units = NewUnitSelection(c.include, c.exclude);
    // Switching these on brings the opt-in families under the selection check below as well.
    options.families.resource_accounting = true;
    options.connect = ManagerConnection();
    fake_->ClearCalls();
    auto state = FindSystemdFamily("systemd_unit_state");
    ASSERT_TRUE(state.ok());
    std::set<std::string> reported;
    for (const auto& [labels, value] :
         testing::CollectOnce(*NewSystemdMetric(**state, options)).samples) {
      // The unit name is the first label, ahead of the comma. A unit has one sample per state, and
      // the set folds them into a single name.
      reported.insert(labels.substr(0, labels.find(',')));
    }
    EXPECT_EQ(reported, std::set<std::string>(c.units.begin(), c.units.end()));

    // Every family reads only the selected units.
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    for (const auto& metric : registry.GetMetrics()) testing::CollectOnce(*metric);
    std::set<std::string> read_paths;
    for (const std::string& call : fake_->Calls()) {
      if (call.starts_with("Get /org/freedesktop/systemd1/unit/")) {
        // The path lies between the blank after "Get" and the next one, hence the start at 4 and
        // the length reduced by 4.
        read_paths.insert(call.substr(4, call.find(' ', 4) - 4));
      }
    }
    for (const std::string& path : read_paths) {
      bool selected = false;
      // The selected names are turned into object paths, so nothing has to be unescaped. The check
      // runs one way only: a read outside the selection fails, while a selected unit that was
      // never read does not. For the pattern "web" any unit read at all is a failure.
      for (const std::string& unit : c.units) selected = selected || UnitObjectPath(unit) == path;
      EXPECT_TRUE(selected) << path;
    }
  }
}

TEST(UnitSelection, APatternThatDoesNotCompileWarnsAndKeepsTheDefault) {
  // Include and exclude are judged separately, so one bad pattern leaves the other in force. When
  // both are bad, as in the last row, the include's warning comes first.
  const struct {
    const char* include;
    const char* exclude;
    std::vector<std::string> warnings;
  } cases[] = {
      {".*", ".*\\.(device)", {}},
      {"[a-",
       ".*\\.(device)",
       {"warning Invalid unit pattern \"[a-\": missing ]: [a-, using the default"}},
      {".*",
       "(device",
       {"warning Invalid unit pattern \"(device\": missing ): (device, using the default"}},
      // Valid only inside the frame: it would undo the anchoring, so it is refused.
      {"a)|(b",
       ".*\\.(device)",
       {"warning Invalid unit pattern \"a)|(b\": unexpected ): a)|(b, using the default"}},
      {"\xff",
       "\\",
       {"warning Invalid unit pattern \"\\xff\": invalid UTF-8, using the default",
        "warning Invalid unit pattern \"\\\\\": trailing \\, using the default"}},
  };
  const std::vector<UnitEntry> units = {
      {.name = "a.service", .load_state = "loaded"},
      {.name = "b", .load_state = "loaded"},
      {.name = "sda.device", .load_state = "loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    // The capture has to exist before the selection is built, because the warnings are logged
    // during that call. A new one per row keeps rows from seeing each other's lines.
    test::LogCapture log(true);
    const UnitSelection selection = NewUnitSelection(c.include, c.exclude);
    EXPECT_EQ(log.lines(), c.warnings);
    // Both patterns are dereferenced below, so the test stops here if either is null.
    ASSERT_TRUE(selection.include && selection.exclude);
    std::vector<std::string> selected;
    for (const UnitEntry& unit : filterUnits(units, *selection.include, *selection.exclude)) {
      selected.emplace_back(unit.name);
    }
    // The result is the same for each row: a refused include still lets "a.service" and "b"
    // through, and a refused exclude still drops "sda.device". Vectors are compared, so the units
    // must also keep their input order.
    EXPECT_EQ(selected, (std::vector<std::string>{"a.service", "b"}));
  }
}

}  // namespace
}  // namespace unitscope::systemd
