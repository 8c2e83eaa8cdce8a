// The unit pressure group: where the cgroup2 hierarchy is, what the kernel's files say, that a
// unit's path never leads out of the hierarchy, and what a collection reads and reports.
#include "systemd/unit_pressure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "common/bounded_file.h"
#include "metrics/global_registry.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "systemd/cgroup_files.h"
#include "systemd/collectors.h"
#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

// Both constants are built at start-up in the order they stand here; the tree's path is made from
// the first, so it has to come after it.
const std::string kFixtures = std::string(UNITSCOPE_TESTS_DIR) + "/systemd/fixtures";
const std::string kCgroupTree = kFixtures + "/cgroup";

// A file that cannot be read fails the test but does not end it, since a function returning a
// value cannot use ASSERT. The caller then gets an empty text. The error is only touched when the
// read failed, as the message is evaluated on failure alone.
std::string Fixture(const std::string& name) {
  auto text = ReadBoundedFile(kFixtures + "/" + name, kMostMountinfoBytes);
  EXPECT_TRUE(text.ok()) << text.error().text;
  return text.ok() ? *text : std::string();
}

// Each row names a mountinfo fixture and the mount point expected from it. No value means that no
// usable cgroup2 mount was found, which is also the answer for a malformed table and for an empty
// one.
TEST(Cgroup2MountTest, TheUnifiedMountThenTheHybridOneThenAnyWholeHierarchy) {
  const struct {
    std::string mountinfo;
    std::optional<std::string> mount;
  } cases[] = {
      {"mountinfo/unified", "/sys/fs/cgroup"},
      {"mountinfo/hybrid", "/sys/fs/cgroup/unified"},
      {"mountinfo/v1_only", std::nullopt},
      // A mount of a part of the hierarchy is passed over; octal escapes are read.
      {"mountinfo/elsewhere", "/mnt/cgroup v2"},
      {"mountinfo/malformed", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindCgroup2Mount(Fixture(c.mountinfo)), c.mount) << c.mountinfo;
  }
  EXPECT_EQ(FindCgroup2Mount(""), std::nullopt);
  // The unified mount wins wherever it stands.
  EXPECT_EQ(FindCgroup2Mount(Fixture("mountinfo/elsewhere") + Fixture("mountinfo/hybrid") +
                             Fixture("mountinfo/unified")),
            "/sys/fs/cgroup");
}

// A text without an oom_kill line is valid and gives no count, whereas one bad line anywhere
// refuses the whole text, even when the oom_kill line itself is good. The format is strict: one
// space, a final newline, no repeated oom_kill and no stray NUL. The largest count is 2^64-1; one
// more is refused instead of wrapping.
TEST(CgroupFilesTest, MemoryEventsGiveTheOomKillCountOrAreRefusedWhole) {
  const struct {
    std::string text;
    std::optional<uint64_t> oom_kills;
    // Needed next to the count because an absent count has two meanings: a valid text without the
    // line, or a refused one. Rows for valid texts leave it out and get true.
    bool ok = true;
  } cases[] = {
      {"low 0\nhigh 2\nmax 5\noom 4\noom_kill 3\noom_group_kill 0\n", 3},
      {"oom_kill 18446744073709551615\n", UINT64_MAX},
      // Kernels before 4.13 write no oom_kill line.
      {"low 0\nhigh 0\nmax 0\noom 0\n", std::nullopt},
      {"", std::nullopt},
      {"oom_kill many\n", std::nullopt, false},
      {"oom_kill -1\n", std::nullopt, false},
      {"oom_kill 18446744073709551616\n", std::nullopt, false},
      {"oom_kill  3\n", std::nullopt, false},
      {"oom_kill 3 \n", std::nullopt, false},
      {"oom_kill 3", std::nullopt, false},
      {"oom_kill 3\noom_kill 4\n", std::nullopt, false},
      {"high\noom_kill 3\n", std::nullopt, false},
      {"Oom 1\noom_kill 3\n", std::nullopt, false},
      {std::string("oom_kill 3\0\n", 12), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMemoryEvents(c.text);
    // This must be an ASSERT: when the parse fails unexpectedly, the test ends here and the result
    // below is not dereferenced without a value.
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.oom_kills) << c.text;
    }
  }
}

// "max" means no limit, so it parses well but gives no number, unlike "0", which is a real limit
// of zero bytes. The text has to be one value and its newline: a missing newline, a leading space,
// a unit suffix or a second line is refused.
TEST(CgroupFilesTest, MemoryMaxGivesTheLimitOrNoneOrIsRefused) {
  const struct {
    std::string text;
    std::optional<uint64_t> bytes;
    bool ok = true;
  } cases[] = {
      {"536870912\n", 536870912},
      {"0\n", 0},
      {"18446744073709551615\n", UINT64_MAX},
      {"max\n", std::nullopt},
      {"max", std::nullopt, false},
      {"536870912", std::nullopt, false},
      {"", std::nullopt, false},
      {"\n", std::nullopt, false},
      {"1.5G\n", std::nullopt, false},
      {"-1\n", std::nullopt, false},
      {" 4096\n", std::nullopt, false},
      {"4096\n4096\n", std::nullopt, false},
      {"18446744073709551616\n", std::nullopt, false},
      {"MAX\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMemoryMax(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.bytes) << c.text;
    }
  }
}

TEST(CgroupFilesTest, PressureGivesTheSomeAndFullTotalsOrIsRefusedWhole) {
  // Ends in "total=", so a row only appends the count it wants to try, as in line + "42\n".
  const std::string line = " avg10=0.12 avg60=1.00 avg300=99.99 total=";
  // No separate flag is needed here: a valid text has a some total, so absent totals can only mean
  // a refused text. The full total is optional, and the two lines may come in either order. The
  // averages may be missing, but one that is present must be a number, although its value is not
  // kept.
  const struct {
    std::string text;
    std::optional<PressureTotals> totals;
  } cases[] = {
      {"some" + line + "2500000\nfull" + line + "1000000\n", PressureTotals{2500000, 1000000}},
      // cpu.pressure before Linux 5.13.
      {"some" + line + "42\n", PressureTotals{42, std::nullopt}},
      {"full" + line + "1\nsome" + line + "2\n", PressureTotals{2, 1}},
      {"some total=7\n", PressureTotals{7, std::nullopt}},
      {"", std::nullopt},
      {"full" + line + "1\n", std::nullopt},
      {"some" + line + "1\nsome" + line + "2\n", std::nullopt},
      {"some" + line + "-5\n", std::nullopt},
      {"some" + line + "1.5\n", std::nullopt},
      {"some" + line + "\n", std::nullopt},
      {"some avg10=0.00 avg60=0.00 avg300=0.00\n", std::nullopt},
      {"some total=1 total=2\n", std::nullopt},
      {"some avg10=high total=1\n", std::nullopt},
      {"some avg10 total=1\n", std::nullopt},
      {"some  total=1\n", std::nullopt},
      {"some" + line + "1", std::nullopt},
      {"most" + line + "1\n", std::nullopt},
      {"some" + line + "1\nfull" + line + "x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ParsePressure(c.text);
    ASSERT_EQ(parsed.ok(), c.totals.has_value()) << c.text;
    // A refused text has no totals to compare, and reading them would dereference an empty result.
    if (!c.totals) continue;
    EXPECT_EQ(parsed->some_us, c.totals->some_us) << c.text;
    EXPECT_EQ(parsed->full_us, c.totals->full_us) << c.text;
  }
}

// The path is judged name by name. Only a name that is exactly "." or ".." is refused, so
// "/..hidden/x..y/..." passes. An empty name is refused too, which rules out doubled and trailing
// slashes; the root "/" is the one path that may end in a slash.
TEST(CgroupFilesTest, AControlGroupIsAPathOfPlainNamesBelowTheRoot) {
  for (const char* safe : {"/", "/system.slice", "/system.slice/web.service",
                           "/user.slice/user-1000.slice/user@1000.service/app.slice/a\\x2db.scope",
                           "/..hidden/x..y/...", "/a.b/.c"}) {
    EXPECT_TRUE(IsSafeControlGroup(safe)) << safe;
  }
  for (const char* refused :
       {"", "system.slice", "//", "/system.slice/", "/system.slice//web", "/..", "/../outside",
        "/system.slice/../../outside", "/.", "/system.slice/./web.service", "./system.slice"}) {
    EXPECT_FALSE(IsSafeControlGroup(refused)) << refused;
  }
  // The explicit length keeps the NUL inside the string. System calls take paths as C strings, so
  // such a path would be cut to "/a" and name another group than the one checked. The next path is
  // refused for its length, 4097 bytes with its slash.
  EXPECT_FALSE(IsSafeControlGroup(std::string("/a\0b", 4)));
  EXPECT_FALSE(IsSafeControlGroup("/" + std::string(4096, 'a')));
}

TEST(CgroupRootTest, EachFileGivesItsFiguresAndNothingLeadsOutOfTheRoot) {
  using Totals = std::optional<PressureTotals>;
  const Totals none;
  // An absent figure alone does not tell why it is absent; the problem text does. The group
  // gone.service has no figures and no problem, because a vanished unit is normal, while
  // broken.service lacks figures and names the first file that was refused.
  const struct {
    std::string control_group;
    std::optional<uint64_t> oom_kills;
    std::optional<uint64_t> memory_max;  // none also where it says "max"
    // Same order as the pressure array of the figures: index 0 is cpu, 1 is memory and 2 is io.
    Totals cpu, memory, io;
    std::string problem;  // empty: none
  } cases[] = {
      {"/system.slice/web.service", 3, 536870912, PressureTotals{2500000, 1000000},
       PressureTotals{1500000, 500000}, PressureTotals{250, 125}},
      {"/system.slice/old-kernel.service", std::nullopt, 4096, PressureTotals{42, std::nullopt},
       PressureTotals{0, 0}, PressureTotals{0, 0}},
      // The memory controller is not enabled for it: no memory.events, and no line.
      {"/system.slice/no-memory.service", std::nullopt, std::nullopt, PressureTotals{10, 0}, none,
       PressureTotals{20, 0}},
      // Each broken file costs its own figure only; the first names the problem.
      {"/system.slice/broken.service", std::nullopt, std::nullopt, none, PressureTotals{3000000, 0},
       none, "memory.events: a line is not a name and a count"},
      {"/system.slice/huge.service", std::nullopt, std::nullopt, PressureTotals{5, 0}, none, none,
       "memory.events: larger than 4096 bytes"},
      {"/system.slice/empty.service", std::nullopt, std::nullopt, none, none, none},
      {"/", std::nullopt, std::nullopt, PressureTotals{7000000, std::nullopt}, none, none},
      // A unit stopped since the manager named it.
      {"/system.slice/gone.service", std::nullopt, std::nullopt, none, none, none},
      // The way out of the root, by "..", or by a link whose target is outside.
      {"/../outside", std::nullopt, std::nullopt, none, none, none, "not a path below the root"},
      {"/system.slice/../../outside", std::nullopt, std::nullopt, none, none, none,
       "not a path below the root"},
      {"/system.slice/link.service", std::nullopt, std::nullopt, none, none, none, "*"},
      {"/cpu.pressure", std::nullopt, std::nullopt, none, none, none, "Not a directory"},
      {"relative", std::nullopt, std::nullopt, none, none, none, "not a path below the root"},
  };
  auto root = CgroupRoot::Open(kCgroupTree);
  ASSERT_TRUE(root.ok()) << root.error().text;
  // Presence is compared first, so when the first value is there the second one is too, and both
  // can be dereferenced. Two absent values count as equal.
  auto same = [](const Totals& a, const Totals& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->some_us == b->some_us && a->full_us == b->full_us));
  };
  // openat2, then the walk of kernels before it or of a filter that refuses it.
  for (bool openat2 : {true, false}) {
    // The root is opened once, before the loop, and the switch is flipped between reads, so both
    // ways run the same rows against the same open root and must give the same figures.
    UseOpenat2(openat2);
    for (const auto& c : cases) {
      SCOPED_TRACE(openat2 ? "openat2" : "one name at a time");
      const CgroupFigures figures = root->Read(c.control_group);
      EXPECT_EQ(figures.oom_kills, c.oom_kills) << c.control_group;
      EXPECT_EQ(figures.memory_max, c.memory_max) << c.control_group;
      EXPECT_TRUE(same(figures.pressure[0], c.cpu)) << c.control_group;
      EXPECT_TRUE(same(figures.pressure[1], c.memory)) << c.control_group;
      EXPECT_TRUE(same(figures.pressure[2], c.io)) << c.control_group;
      // The star accepts any non-empty problem, for the row whose exact wording is not pinned
      // down.
      if (c.problem == "*") {
        EXPECT_FALSE(figures.problem.empty()) << c.control_group;
      } else {
        EXPECT_EQ(figures.problem, c.problem) << c.control_group;
      }
    }
  }
  // Puts the switch back for the tests that run later in this process. The checks inside the loop
  // are all EXPECTs, so this line is reached even when a row fails.
  UseOpenat2(true);
  EXPECT_FALSE(CgroupRoot::Open(kFixtures + "/no-such-root").ok());
}

// The units of the fixture tree, and units whose ControlGroup is empty, of another type, or
// outside the tree.
json PressureHost() {
  // The group is passed as a value tagged with its D-Bus type, "s" for a string or "u" for an
  // unsigned integer, which lets odd.service offer a ControlGroup of the wrong type. The interface
  // is the one belonging to the unit's type, and the property is served under that interface only.
  auto unit = [](const std::string& name, const std::string& interface, const json& group,
                 const std::string& active = "active") {
    return json{
        {"name", name},
        {"active_state", active},
        {"properties", {{"org.freedesktop.systemd1." + interface, {{"ControlGroup", group}}}}}};
  };
  auto path = [](const std::string& p) { return json{{"s", p}}; };
  return {
      {"units", json::array({
                    unit("web.service", "Service", path("/system.slice/web.service")),
                    unit("old-kernel.service", "Service", path("/system.slice/old-kernel.service")),
                    unit("no-memory.service", "Service", path("/system.slice/no-memory.service")),
                    unit("broken.service", "Service", path("/system.slice/broken.service")),
                    unit("huge.service", "Service", path("/system.slice/huge.service")),
                    unit("link.service", "Service", path("/system.slice/link.service")),
                    unit("escape.service", "Service", path("/../outside")),
                    unit("gone.service", "Service", path("/system.slice/gone.service")),
                    unit("stopped.service", "Service", path(""), "inactive"),
                    unit("odd.service", "Service", json{{"u", 5}}),
                    unit("session-3.scope", "Scope", path("/user.slice/session-3.scope")),
                    unit("user.slice", "Slice", path("/user.slice")),
                    unit("-.slice", "Slice", path("/")),
                    {{"name", "sshd.socket"}},
                    {{"name", "tmp.mount"}},
                })}};
}

class UnitPressureTest : public testing::FakeBusTest {
 protected:
  // The base fixture is set up first, and only then is the host handed over to be served.
  void SetUp() override {
    FakeBusTest::SetUp();
    Serve(PressureHost());
  }

  // The defaults of the tests below: the fake bus and the fixture tree. A test changes the copy it
  // gets before building its collector.
  SystemdMetricOptions Options() const {
    SystemdMetricOptions options;
    options.connect = ManagerConnection();
    options.cgroup_root = kCgroupTree;
    return options;
  }

  // One collection as "family{label,label}" -> value; every sample but the limit's must be a
  // counter.
  std::map<std::string, double> Collect(metrics::Metric& metric) {
    metrics::testing::RecordingSink sink;
    metric.Collect(sink);
    // A collection counts as succeeded even when the files of some units were refused; those units
    // only lose samples.
    EXPECT_EQ(sink.outcome, metrics::Outcome::kSucceeded);
    std::map<std::string, double> samples;
    for (const auto& sample : sink.samples) {
      EXPECT_EQ(sample.kind, sample.desc->name == "systemd_unit_memory_max_bytes"
                                 ? metrics::Kind::kGauge
                                 : metrics::Kind::kCounter)
          << sample.desc->name;
      // Label values are joined in the order they were emitted, so a key such as
      // "systemd_unit_oom_kills_total{web.service,service}" also fixes the order of the labels.
      std::string key = sample.desc->name + "{";
      for (size_t i = 0; i < sample.label_values.size(); ++i) {
        key += (i ? "," : "") + sample.label_values[i];
      }
      samples[key + "}"] = sample.value;
    }
    return samples;
  }
};

TEST_F(UnitPressureTest, EachControlGroupIsReadOnTheBusThenItsFilesGiveTheSamples) {
  UnitPressureCollector collector(Options());
  test::LogCapture log(/*levels=*/true);
  // The files count microseconds and the samples are in seconds: 2500000 becomes 2.5 and 250
  // becomes 0.00025. A figure that is absent gives no sample rather than a zero, so
  // old-kernel.service has no stalled cpu entry, while its memory total of 0 is reported. The maps
  // are compared exactly, so the conversion has to round to the same double as the literal.
  const std::map<std::string, double> expected = {
      {"systemd_unit_oom_kills_total{web.service,service}", 3},
      {"systemd_unit_memory_max_bytes{web.service,service}", 536870912},
      {"systemd_unit_pressure_waiting_seconds_total{web.service,service,cpu}", 2.5},
      {"systemd_unit_pressure_waiting_seconds_total{web.service,service,memory}", 1.5},
      {"systemd_unit_pressure_waiting_seconds_total{web.service,service,io}", 0.00025},
      {"systemd_unit_pressure_stalled_seconds_total{web.service,service,cpu}", 1},
      {"systemd_unit_pressure_stalled_seconds_total{web.service,service,memory}", 0.5},
      {"systemd_unit_pressure_stalled_seconds_total{web.service,service,io}", 0.000125},
      {"systemd_unit_memory_max_bytes{old-kernel.service,service}", 4096},
      {"systemd_unit_pressure_waiting_seconds_total{old-kernel.service,service,cpu}", 0.000042},
      {"systemd_unit_pressure_waiting_seconds_total{old-kernel.service,service,memory}", 0},
      {"systemd_unit_pressure_waiting_seconds_total{old-kernel.service,service,io}", 0},
      {"systemd_unit_pressure_stalled_seconds_total{old-kernel.service,service,memory}", 0},
      {"systemd_unit_pressure_stalled_seconds_total{old-kernel.service,service,io}", 0},
      {"systemd_unit_pressure_waiting_seconds_total{no-memory.service,service,cpu}", 0.00001},
      {"systemd_unit_pressure_waiting_seconds_total{no-memory.service,service,io}", 0.00002},
      {"systemd_unit_pressure_stalled_seconds_total{no-memory.service,service,cpu}", 0},
      {"systemd_unit_pressure_stalled_seconds_total{no-memory.service,service,io}", 0},
      {"systemd_unit_pressure_waiting_seconds_total{broken.service,service,memory}", 3},
      {"systemd_unit_pressure_stalled_seconds_total{broken.service,service,memory}", 0},
      {"systemd_unit_pressure_waiting_seconds_total{huge.service,service,cpu}", 0.000005},
      {"systemd_unit_pressure_stalled_seconds_total{huge.service,service,cpu}", 0},
      {"systemd_unit_oom_kills_total{session-3.scope,scope}", 1},
      {"systemd_unit_pressure_waiting_seconds_total{session-3.scope,scope,cpu}", 1},
      {"systemd_unit_pressure_waiting_seconds_total{session-3.scope,scope,memory}", 0},
      {"systemd_unit_pressure_waiting_seconds_total{session-3.scope,scope,io}", 0},
      {"systemd_unit_pressure_stalled_seconds_total{session-3.scope,scope,cpu}", 0},
      {"systemd_unit_pressure_stalled_seconds_total{session-3.scope,scope,memory}", 0},
      {"systemd_unit_pressure_stalled_seconds_total{session-3.scope,scope,io}", 0},
      {"systemd_unit_pressure_waiting_seconds_total{-.slice,slice,cpu}", 7},
  };
  EXPECT_EQ(Collect(collector), expected);

  // One Get per unit with a control group of its own, and nothing else.
  std::vector<std::string> calls = {"ListUnits"};
  // The calls follow the order of the unit list. Units that end up without samples are asked too,
  // such as the inactive stopped.service, since its empty group is only known from the reply. The
  // socket and the mount are not asked.
  for (const char* unit :
       {"web.service", "old-kernel.service", "no-memory.service", "broken.service", "huge.service",
        "link.service", "escape.service", "gone.service", "stopped.service", "odd.service"}) {
    calls.push_back("Get " + UnitObjectPath(unit) +
                    " org.freedesktop.systemd1.Service ControlGroup");
  }
  calls.push_back("Get " + UnitObjectPath("session-3.scope") +
                  " org.freedesktop.systemd1.Scope ControlGroup");
  for (const char* slice : {"user.slice", "-.slice"}) {
    calls.push_back("Get " + UnitObjectPath(slice) +
                    " org.freedesktop.systemd1.Slice ControlGroup");
  }
  // The whole list is compared, so an extra call, a missing one or a changed order fails.
  EXPECT_EQ(fake_->Calls(), calls);

  // The broken, huge, linked and escaping units: one line, quoting the first path.
  const std::vector<std::string> line = {
      "warning systemd.unit_pressure: cgroup files of 4 unit(s) could not be read, the first "
      "\"/system.slice/broken.service\": memory.events: a line is not a name and a count"};
  // The units gone, stopped and odd are not among the four: a vanished directory, an empty group
  // or a value of another type writes no warning.
  EXPECT_EQ(log.lines(), line);
  // A file that stays broken does not write its line on every scrape.
  EXPECT_EQ(Collect(collector), expected);
  EXPECT_EQ(log.lines(), line);
}

TEST_F(UnitPressureTest, WithTheManagerLabelTheSystemsSamplesSayWhoseTheyAre) {
  SystemdMetricOptions options = Options();
  options.manager_label = true;
  // The backslash makes the dot literal, and the selection leaves only web.service of the served
  // units.
  options.units = NewUnitSelection("web\\.service", "");
  UnitPressureCollector collector(options);
  const auto samples = Collect(collector);
  // One kill count, one limit, and a waiting and a stalled total for each of cpu, memory and io: 1
  // + 1 + 3 + 3 = 8. The manager's name follows the unit and its type as a further label.
  EXPECT_EQ(samples.size(), 8u);
  EXPECT_EQ(samples.at("systemd_unit_oom_kills_total{web.service,service,system}"), 3);
  EXPECT_EQ(samples.at("systemd_unit_memory_max_bytes{web.service,service,system}"), 536870912);
}

// With the root cleared there are no files to read, so even ListUnits is skipped. The collection
// still has to report success, which the helper checks.
TEST_F(UnitPressureTest, WithoutACgroup2MountNothingIsAsked) {
  SystemdMetricOptions options = Options();
  options.cgroup_root.clear();
  UnitPressureCollector collector(options);
  EXPECT_TRUE(Collect(collector).empty());
  EXPECT_TRUE(fake_->Calls().empty());
}

// Off, nothing of the group is registered: no collector, no ControlGroup read, no file. On, it
// is one collector after the manager state and before the user managers.
TEST_F(UnitPressureTest, TheSwitchAloneDecidesWhetherTheGroupExists) {
  for (bool on : {false, true}) {
    CollectorOptions options;
    options.systemd.connect = ManagerConnection();
    options.systemd.families.resolved = OnOffAuto::kOff;
    options.systemd.families.manager_state = true;
    options.systemd.families.unit_pressure = on;
    // Set in both rounds, so that the switch is the only difference between them.
    options.cgroup_root = kCgroupTree;
    metrics::Registry registry;
    RegisterCollectors(registry, options);
    std::vector<std::string> names;
    for (const auto& metric : registry.GetMetrics()) names.emplace_back(metric->Name());
    // Guards the index below: the size is unsigned, and subtracting 2 from a smaller one would
    // wrap around.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "systemd_unit_pressure"), on ? 1 : 0);
    if (on) {
      EXPECT_EQ(names[names.size() - 2], "systemd_manager_state");
      EXPECT_EQ(names.back(), "systemd_unit_pressure");
    }

    // The fake bus is shared by both rounds; clearing it leaves only the calls made by the
    // collections that follow.
    fake_->ClearCalls();
    // Everything registered is collected, not just the pressure group, so the zero expected when
    // it is off holds for all the collectors together.
    for (const auto& metric : registry.GetMetrics()) {
      metrics::testing::RecordingSink sink;
      ::testing::internal::CaptureStdout();
      // Standard output is captured around the collection and thrown away, which keeps anything a
      // collector prints out of the test's own output.
      metric->Collect(sink);
      ::testing::internal::GetCapturedStdout();
    }
    size_t control_groups = 0;
    for (const std::string& call : fake_->Calls()) {
      // A recorded property read ends in the name of the property, so the suffix picks out the
      // ControlGroup reads whatever the unit or interface.
      control_groups += call.ends_with(" ControlGroup") ? 1 : 0;
    }
    // Ten services, one scope and two slices make 13 reads, one for each unit of these types that
    // the host serves. A unit of such a type added to the host changes this number.
    EXPECT_EQ(control_groups, on ? 13u : 0u);
  }
}

}  // namespace
}  // namespace unitscope::systemd
