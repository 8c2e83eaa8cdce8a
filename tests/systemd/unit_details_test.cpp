// Why a unit is unwell (systemd.unit_details): the sub-state, the result and the main process's
// exit, read in the unit state's pass, and the count of units in each state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/global_registry.h"
#include "support/recording_sink.h"
#include "systemd/family_table.h"
#include "systemd/manager_state.h"
#include "systemd/systemd_metric.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;
// "family{label,label}" -> value
using Samples = std::map<std::string, double>;

// The answer for a property that this manager does not have. Scrape() below requires silence, so
// such a read may cost a sample but must not print a line.
const json kUnknown = {
    {"error", {{"name", "org.freedesktop.DBus.Error.UnknownProperty"}, {"message", "x"}}}};

// A service that ran: its result, and how its main process ended (ExecMainCode, ExecMainStatus).
json Service(const std::string& name, const std::string& active, const std::string& sub,
             json result, json code, json status) {
  // The last three arguments are complete typed values, such as S("signal") or I(9), so that a
  // caller can also pass a wrong type or kUnknown.
  return {{"name", name},
          {"active_state", active},
          {"sub_state", sub},
          {"properties",
           {{"org.freedesktop.systemd1.Service",
             {{"Result", std::move(result)},
              {"ExecMainCode", std::move(code)},
              {"ExecMainStatus", std::move(status)}}}}}};
}

// The interface is given by its last part, such as "Socket". The sub-state is "running" whatever
// the kind; the tests look only at its sample's value, which is 1 for any text.
json Other(const std::string& name, const std::string& interface, const std::string& result) {
  return {
      {"name", name},
      {"sub_state", "running"},
      {"properties", {{"org.freedesktop.systemd1." + interface, {{"Result", {{"s", result}}}}}}}};
}

json S(const char* text) {
  return {{"s", text}};
}
json I(int32_t value) {
  return {{"i", value}};
}

// A service for each way of ending, one of each kind with a Result, and two kinds without one.
json Host() {
  // The expected reads are derived from this list in its order. A new unit whose kind has a Result
  // also needs an entry in the expected results, and a new kind one in ResultInterfaces().
  json units = json::array({
      Service("crash.service", "failed", "failed", S("exit-code"), I(1), I(3)),
      Service("killed.service", "failed", "failed", S("signal"), I(2), I(9)),
      Service("dumped.service", "failed", "failed", S("core-dump"), I(3), I(11)),
      Service("slow.service", "failed", "failed", S("timeout"), I(2), I(15)),
      Service("dog.service", "failed", "failed", S("watchdog"), I(2), I(6)),
      Service("oom.service", "failed", "failed", S("oom-kill"), I(2), I(9)),
      Service("limit.service", "failed", "failed", S("start-limit-hit"), I(1), I(1)),
      Service("loop.service", "activating", "auto-restart", S("exit-code"), I(1), I(2)),
      Service("web.service", "active", "running", S("success"), I(0), I(0)),
      // Stopped and started again: the code of a process that no longer runs; trapped is none
      // systemd keeps, and so gives none.
      Service("trapped.service", "active", "running", S("success"), I(4), I(5)),
      // Values of another type, and reads that fail, give no sample and no line.
      Service("odd.service", "active", "running", {{"u", 1}}, {{"u", 1}}, I(3)),
      Service("odd-status.service", "active", "running", S("success"), I(1), {{"x", 3}}),
      Service("half.service", "active", "running", kUnknown, I(1), kUnknown),
      Service("nocode.service", "active", "running", S("success"), kUnknown, I(3)),
      {{"name", "bare.service"}, {"sub_state", "exited"}},
      Other("web.socket", "Socket", "resources"),
      Other("tmp.mount", "Mount", "success"),
      Other("dev-sda2.swap", "Swap", "success"),
      Other("daily.timer", "Timer", "success"),
      Other("spool.path", "Path", "success"),
      Other("session-3.scope", "Scope", "success"),
      Other("proc-sys-fs-binfmt_misc.automount", "Automount", "unmounted"),
      {{"name", "user.slice"}, {"sub_state", "active"}},
      {{"name", "multi-user.target"}, {"sub_state", "active"}},
  });
  return {{"units", units}};
}

// The units of Host() with a Result, on their kind's interface.
const std::map<std::string, std::string>& ResultInterfaces() {
  // Allocated once and not deleted, so no destructor runs at exit. Slices and targets are absent
  // because no Result is read for them.
  static const auto* interfaces = new std::map<std::string, std::string>{
      {"service", "Service"}, {"socket", "Socket"}, {"mount", "Mount"}, {"swap", "Swap"},
      {"timer", "Timer"},     {"path", "Path"},     {"scope", "Scope"}, {"automount", "Automount"}};
  return *interfaces;
}

class UnitDetailsTest : public testing::FakeBusTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, which therefore has to be called by hand before
    // anything is served.
    FakeBusTest::SetUp();
    Serve(Host());
  }

  // One scrape of the systemd families the options register.
  Samples Scrape(SystemdMetricOptions options) {
    // The options are a copy, so the caller's object keeps its own connect and can be used for
    // another scrape.
    options.connect = ManagerConnection();
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    Samples samples;
    ::testing::internal::CaptureStdout();
    for (const auto& metric : registry.GetMetrics()) {
      // A new sink for each collector; the samples are then merged into one map. One collector may
      // deliver several families, so the key takes its name from the sample and not from the
      // metric.
      metrics::testing::RecordingSink sink;
      metric->Collect(sink);
      for (const auto& sample : sink.samples) {
        // Builds keys such as systemd_unit_result{crash.service,service,exit-code}. Label names
        // are left out, so the order of the labels is what is tested.
        std::string key = sample.desc->name + "{";
        for (size_t i = 0; i < sample.label_values.size(); ++i) {
          key += (i ? "," : "") + sample.label_values[i];
        }
        samples[key + "}"] = sample.value;
      }
    }
    // Any printed line fails the test, so wrong types and unknown properties in Host() have to be
    // passed over in silence.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    return samples;
  }
};

Samples Only(const Samples& samples, std::string_view family) {
  Samples only;
  for (const auto& [key, value] : samples) {
    // The brace ends the family name. Without it a name that begins another family's name would
    // pick up that family's samples too.
    if (key.starts_with(std::string(family) + "{")) only[key] = value;
  }
  return only;
}

TEST_F(UnitDetailsTest, SubStateResultAndExitStatusOfEachUnit) {
  // Left out are odd.service, whose Result is a number, half.service and bare.service, which have
  // none to give, and the slice and the target. A bad code or status does not cost a unit its
  // result, as odd-status.service and nocode.service show.
  const Samples results = {
      {"systemd_unit_result{crash.service,service,exit-code}", 1},
      {"systemd_unit_result{killed.service,service,signal}", 1},
      {"systemd_unit_result{dumped.service,service,core-dump}", 1},
      {"systemd_unit_result{slow.service,service,timeout}", 1},
      {"systemd_unit_result{dog.service,service,watchdog}", 1},
      {"systemd_unit_result{oom.service,service,oom-kill}", 1},
      {"systemd_unit_result{limit.service,service,start-limit-hit}", 1},
      {"systemd_unit_result{loop.service,service,exit-code}", 1},
      {"systemd_unit_result{web.service,service,success}", 1},
      {"systemd_unit_result{trapped.service,service,success}", 1},
      {"systemd_unit_result{odd-status.service,service,success}", 1},
      {"systemd_unit_result{nocode.service,service,success}", 1},
      {"systemd_unit_result{web.socket,socket,resources}", 1},
      {"systemd_unit_result{tmp.mount,mount,success}", 1},
      {"systemd_unit_result{dev-sda2.swap,swap,success}", 1},
      {"systemd_unit_result{daily.timer,timer,success}", 1},
      {"systemd_unit_result{spool.path,path,success}", 1},
      {"systemd_unit_result{session-3.scope,scope,success}", 1},
      {"systemd_unit_result{proc-sys-fs-binfmt_misc.automount,automount,unmounted}", 1},
  };
  // Both the code and the status must be readable. web.service has code 0 and trapped.service code
  // 4, so neither appears, although both have a status.
  const Samples exits = {
      {"systemd_service_main_exit_status{crash.service,exited}", 3},
      {"systemd_service_main_exit_status{killed.service,killed}", 9},
      {"systemd_service_main_exit_status{dumped.service,dumped}", 11},
      {"systemd_service_main_exit_status{slow.service,killed}", 15},
      {"systemd_service_main_exit_status{dog.service,killed}", 6},
      {"systemd_service_main_exit_status{oom.service,killed}", 9},
      {"systemd_service_main_exit_status{limit.service,exited}", 1},
      {"systemd_service_main_exit_status{loop.service,exited}", 2},
  };
  // One read at a time and the default window must give the same samples.
  for (size_t window : {size_t{1}, kDefaultReadWindow}) {
    SCOPED_TRACE(window);
    SystemdMetricOptions options;
    options.families.unit_details = true;
    options.read_window = window;
    const Samples samples = Scrape(options);
    EXPECT_EQ(Only(samples, "systemd_unit_result"), results);
    EXPECT_EQ(Only(samples, "systemd_service_main_exit_status"), exits);
    // Every selected unit, from the unit list alone.
    const Samples sub_states = Only(samples, "systemd_unit_sub_state");
    // All 24 units, including those without a result, since the sub-state comes with the list and
    // needs no read that could fail.
    EXPECT_EQ(sub_states.size(), Host()["units"].size());
    for (const char* key : {"systemd_unit_sub_state{loop.service,service,auto-restart}",
                            "systemd_unit_sub_state{crash.service,service,failed}",
                            "systemd_unit_sub_state{bare.service,service,exited}",
                            "systemd_unit_sub_state{user.slice,slice,active}"}) {
      // Looks for the key alone; the loop below checks that each value is 1.
      EXPECT_EQ(sub_states.count(key), 1u) << key;
    }
    for (const auto& [key, value] : sub_states) EXPECT_EQ(value, 1) << key;
  }
}

// Compares a scrape without the details against one with them. Turning them on may add reads at
// one place in the sequence, but no unit list, no collector and no change to the other samples.
TEST_F(UnitDetailsTest, TheReadsRideOnTheUnitStatePass) {
  SystemdMetricOptions off;
  fake_->ClearCalls();
  const Samples samples_off = Scrape(off);
  const std::vector<std::string> calls_off = fake_->Calls();
  SystemdMetricOptions on = off;
  on.families.unit_details = true;
  // The calls of the first scrape were copied above; clearing them leaves the second list with its
  // own calls only.
  fake_->ClearCalls();
  const Samples samples_on = Scrape(on);
  const std::vector<std::string> calls_on = fake_->Calls();

  // Off, nothing of it; on, the other families as they were, and no collector of its own.
  for (const auto& [key, value] : samples_off) {
    EXPECT_EQ(key.find("sub_state"), std::string::npos);
    // at() throws when the second scrape lost a sample that the first one had, so a missing key
    // fails the test as well as a changed value.
    EXPECT_EQ(samples_on.at(key), value) << key;
  }
  for (SystemdMetricOptions options : {off, on}) {
    metrics::Registry registry;
    RegisterSystemdFamilies(registry, options);
    // The detail families have rows of their own in the table, yet the number of collectors stays
    // at 24 with them on, because an existing collector delivers them.
    EXPECT_EQ(registry.GetMetrics().size(), 24u);
  }
  // The calls off, with each unit's Result and its service's two reads after the unit state
  // pass's unit list, in unit order; not a call more.
  std::vector<std::string> added;
  // Kept in a variable because the loop refers into it; iterating over a part of a temporary would
  // leave the references dangling.
  const json host = Host();
  for (const json& unit : host["units"]) {
    const std::string name = unit["name"];
    // The kind is what follows the last dot: proc-sys-fs-binfmt_misc.automount gives automount.
    const std::string type = name.substr(name.rfind('.') + 1);
    const std::string get = "Get " + UnitObjectPath(name) + " org.freedesktop.systemd1.";
    if (ResultInterfaces().count(type)) {
      added.push_back(get + ResultInterfaces().at(type) + " Result");
    }
    if (type == "service") {
      // Both reads are expected for every service, even when the code is unknown or the unit has
      // no properties. Neither read waits for the outcome of the other.
      added.push_back(get + "Service ExecMainCode");
      added.push_back(get + "Service ExecMainStatus");
    }
  }
  std::vector<std::string> expected = calls_off;
  // The unit state's collector is the first per-unit one, and makes no read of its own.
  auto first_list = std::find(expected.begin(), expected.end(), "ListUnits");
  // Has to stop the test here, since std::next on the end iterator below would be undefined.
  ASSERT_NE(first_list, expected.end());
  // Another unit list straight after the first shows that the unit state pass made no reads while
  // the details were off, so the added ones belong exactly between the two.
  ASSERT_TRUE(std::next(first_list) == expected.end() || *std::next(first_list) == "ListUnits");
  // For crash.service this adds the reads of Result, ExecMainCode and ExecMainStatus, in that
  // order, before those of the next unit. The insertion invalidates first_list, which is not used
  // again.
  expected.insert(std::next(first_list), added.begin(), added.end());
  EXPECT_EQ(calls_on, expected);
}

TEST(UnitDetails, ExitStatusFollowsHowTheMainProcessEnded) {
  const struct {
    // An empty optional is a read that gave no usable value, which differs from a 0 that was read:
    // code 1 with status 0 is a proper exit and gives 0.
    std::optional<int32_t> code, status;
    std::optional<double> value;
    std::string_view how;
  } cases[] = {
      {1, 0, 0, "exited"},
      {1, 3, 3, "exited"},
      {1, 255, 255, "exited"},
      {2, 9, 9, "killed"},
      {3, 11, 11, "dumped"},
      // Never ran: systemd leaves both at 0.
      {0, 0, std::nullopt, ""},
      // Ways of ending systemd does not keep for a main process, and values it never has.
      {4, 5, std::nullopt, ""},
      {-1, 3, std::nullopt, ""},
      {INT32_MAX, 3, std::nullopt, ""},
      // A read that failed or gave another type.
      {std::nullopt, 3, std::nullopt, ""},
      {1, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // -99 only marks an empty optional in the trace text; the function under test gets the
    // optional itself.
    SCOPED_TRACE(::testing::Message() << c.code.value_or(-99) << " " << c.status.value_or(-99));
    // Declared inside the loop so that each case starts with an empty text. The cases without a
    // value expect it to be empty still, so a word left from the case before would hide an error.
    std::string_view how;
    EXPECT_EQ(DecodeExitStatus(c.code, c.status, how), c.value);
    EXPECT_EQ(how, c.how);
  }
}

// The manager state group with the unit counts: every unit listed, before any selection.
class UnitCountsTest : public testing::FakeBusTest {
 protected:
  // family -> the first label value ("" without labels) -> value
  using Families = std::map<std::string, std::map<std::string, double>>;

  // Hides the base version and adds the same four manager properties to every scenario, so that
  // the tests differ only in the unit list. An "objects" entry passed in would be overwritten.
  void Serve(json scenario) {
    scenario["objects"] = {{"/org/freedesktop/systemd1",
                            {{"org.freedesktop.systemd1.Manager",
                              {{"SystemState", {{"s", "degraded"}}},
                               {"NFailedUnits", {{"u", 2}}},
                               {"NJobs", {{"u", 0}}},
                               {"Version", {{"s", "252"}}}}}}}};
    // The qualified name reaches the base version; a bare Serve would call this function again
    // without end.
    FakeBusTest::Serve(scenario);
  }

  // One collection; it must print nothing.
  Families Collect(bool unit_counts) {
    ManagerStateCollector collector(ManagerConnection(), false, unit_counts);
    metrics::testing::RecordingSink sink;
    ::testing::internal::CaptureStdout();
    collector.Collect(sink);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Kept in a member because the function returns only the samples. It holds the result of the
    // latest collection, so read it before collecting again.
    outcome_ = sink.outcome;
    Families families;
    for (const auto& sample : sink.samples) {
      // Only the first label tells samples of a family apart here; two that differ in a later
      // label would overwrite each other. The emptiness check keeps [0] from reading a label that
      // does not exist.
      families[sample.desc->name][sample.label_values.empty() ? "" : sample.label_values[0]] =
          sample.value;
    }
    return families;
  }

  metrics::Outcome outcome_ = metrics::Outcome::kSucceeded;
};

TEST_F(UnitCountsTest, EveryStateIsCountedOverTheWholeList) {
  auto unit = [](const char* name, const char* active, const char* load = "loaded") {
    return json{{"name", name}, {"active_state", active}, {"load_state", load}};
  };
  Serve({{"units", json::array({
                       unit("a.service", "active"),
                       unit("b.service", "active"),
                       unit("sda.device", "active"),
                       unit("gone.service", "inactive", "not-found"),
                       unit("c.service", "failed"),
                       unit("d.socket", "failed"),
                       unit("e.service", "reloading"),
                   })}});
  const Families families = Collect(true);
  // Neither kind nor load state filters the count: sda.device makes the third active unit, and
  // gone.service is counted as inactive although it was not found. States that no unit is in, such
  // as activating, are still reported as 0.
  EXPECT_EQ(families.at("systemd_units"), (std::map<std::string, double>{{"active", 3},
                                                                         {"activating", 0},
                                                                         {"deactivating", 0},
                                                                         {"inactive", 1},
                                                                         {"failed", 2},
                                                                         {"reloading", 1}}));
  EXPECT_EQ(families.size(), 5u);
  const std::string get = "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ";
  // The four properties are read first and the list is fetched once, after them, for all the
  // counts together.
  EXPECT_EQ(fake_->Calls(),
            (std::vector<std::string>{get + "SystemState", get + "NFailedUnits", get + "NJobs",
                                      get + "Version", "ListUnits"}));
}

TEST_F(UnitCountsTest, AnEmptyListCountsZeroOfEachAndAFailedOneLeavesOnlyTheCountsOut) {
  const struct {
    const char* name;
    json scenario;
    // 0 and an empty optional are different results: zero units were counted, or no count could be
    // made and the family is missing.
    std::optional<double> count;  // of each of the five states; none: no family
  } cases[] = {
      {"empty", {{"units", json::array()}}, 0},
      {"failing", {{"list_units_error", {{"name", "org.freedesktop.DBus.Error.Failed"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.scenario);
    const Families families = Collect(true);
    // The property reads do not depend on the list, so these families must be there in both cases.
    EXPECT_EQ(families.count("systemd_manager_state"), 1u);
    EXPECT_EQ(families.count("systemd_failed_units"), 1u);
    if (c.count) {
      std::map<std::string, double> expected;
      for (std::string_view state : kUnitStates) expected[std::string(state)] = *c.count;
      EXPECT_EQ(families.at("systemd_units"), expected);
      EXPECT_EQ(outcome_, metrics::Outcome::kSucceeded);
    } else {
      EXPECT_EQ(families.count("systemd_units"), 0u);
      // Asks only that the outcome is not a success, without fixing which other value it takes.
      EXPECT_NE(outcome_, metrics::Outcome::kSucceeded);
    }
  }
}

TEST_F(UnitCountsTest, WithoutTheSettingNoUnitListIsMade) {
  // A list is served all the same, so if the collector did ask for it, the call would be answered
  // and show up below.
  Serve({{"units", json::array({{{"name", "a.service"}}})}});
  EXPECT_EQ(Collect(false).count("systemd_units"), 0u);
  // One call for each of the four manager properties that Serve adds.
  EXPECT_EQ(fake_->Calls().size(), 4u);
  for (const std::string& call : fake_->Calls()) EXPECT_NE(call, "ListUnits");
}

}  // namespace
}  // namespace unitscope::systemd
