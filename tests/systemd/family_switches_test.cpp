// The configurable side of the systemd families: which optional families are registered, which
// units the per-unit families select, and the opt-in resource families.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/registry.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "systemd/families.h"
#include "systemd/systemd_metric.h"
#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

constexpr uint64_t kAll = UINT64_MAX;

json Resources(uint64_t memory, uint64_t cpu_ns, uint64_t read, uint64_t written) {
  return {{"MemoryCurrent", {{"t", memory}}},
          {"CPUUsageNSec", {{"t", cpu_ns}}},
          {"IOReadBytes", {{"t", read}}},
          {"IOWriteBytes", {{"t", written}}}};
}

// Units with a control group of each kind, one without accounting, and units that have none.
json ResourceHost() {
  json web = Resources(52428800, 1500000000, 4096, 8192);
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

class FamilySwitchesTest : public testing::FakeBusTest {
 protected:
  void SetUp() override {
    FakeBusTest::SetUp();
    Serve(ResourceHost());
  }

  // One scrape of the families registered with these options, as
  // "family{label,label}" -> value.
  std::map<std::string, double> Scrape(SystemdMetricOptions options) {
    options.connect = ManagerConnection();
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    std::map<std::string, double> samples;
    for (const auto& metric : registry.GetMetrics()) {
      metrics::testing::RecordingSink stream;
      metric->Collect(stream);
      for (const auto& sample : stream.samples) {
        std::string key = sample.desc->name + "{";
        for (size_t i = 0; i < sample.label_values.size(); ++i) {
          key += i ? "," : "";
          key += sample.label_values[i];
        }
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
      const size_t interface = call.find(' ', 4) + 1;
      std::string what = call.substr(interface);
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
    if (key.find("systemd_unit_memory") == 0 || key.find("systemd_unit_cpu") == 0 ||
        key.find("systemd_unit_io_") == 0) {
      resources[key] = value;
    }
  }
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
    EXPECT_EQ(read.at("org.freedesktop.systemd1.Slice." + p), 2);
  }
  EXPECT_EQ(read.at("org.freedesktop.systemd1.Service.MemoryCurrent"), 2);
  size_t resource_reads = 0;
  for (const auto& [what, count] : read) {
    for (const char* p : {".MemoryCurrent", ".CPUUsageNSec", ".IOReadBytes", ".IOWriteBytes"}) {
      if (what.ends_with(p)) resource_reads += count;
    }
  }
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
    for (const auto& metric : registry.GetMetrics()) testing::CollectOnce(*metric);
    size_t lists = 0;
    std::set<std::string> properties;
    for (const std::string& call : fake_->Calls()) {
      if (call == "ListUnits") ++lists;
      if (call.starts_with("Get ")) properties.insert(call.substr(call.rfind(' ') + 1));
    }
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

TEST_F(FamilySwitchesTest, PatternsSelectTheUnitsEveryUnitFamilyReads) {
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
    options.families.resource_accounting = true;
    options.connect = ManagerConnection();
    fake_->ClearCalls();
    auto state = FindSystemdFamily("systemd_unit_state");
    ASSERT_TRUE(state.ok());
    std::set<std::string> reported;
    for (const auto& [labels, value] :
         testing::CollectOnce(*NewSystemdMetric(**state, options)).samples) {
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
        read_paths.insert(call.substr(4, call.find(' ', 4) - 4));
      }
    }
    for (const std::string& path : read_paths) {
      bool selected = false;
      for (const std::string& unit : c.units) selected = selected || UnitObjectPath(unit) == path;
      EXPECT_TRUE(selected) << path;
    }
  }
}

TEST(UnitSelection, APatternThatDoesNotCompileWarnsAndKeepsTheDefault) {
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
    test::LogCapture log(true);
    const UnitSelection selection = NewUnitSelection(c.include, c.exclude);
    EXPECT_EQ(log.lines(), c.warnings);
    ASSERT_TRUE(selection.include && selection.exclude);
    std::vector<std::string> selected;
    for (const UnitEntry& unit : filterUnits(units, *selection.include, *selection.exclude)) {
      selected.emplace_back(unit.name);
    }
    EXPECT_EQ(selected, (std::vector<std::string>{"a.service", "b"}));
  }
}

}  // namespace
}  // namespace unitscope::systemd
