// The manager state group, the resolver switch and the per-collector figures of a gather,
// against a fake manager.
#include "systemd/manager_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/exporter_metrics.h"
#include "metrics/global_registry.h"
#include "support/recording_sink.h"
#include "systemd/call_counts.h"
#include "systemd/collectors.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
// family -> "label,values" -> value
using Families = std::map<std::string, std::map<std::string, double>>;

const std::string kManagerGet = "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ";
const json kFailed = {{"error", {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "x"}}}};

json Manager(json properties, json names = {"org.freedesktop.systemd1"}) {
  return {{"names", names},
          {"objects",
           {{"/org/freedesktop/systemd1", {{"org.freedesktop.systemd1.Manager", properties}}}}}};
}

json Healthy(const std::string& state) {
  return {{"SystemState", {{"s", state}}},
          {"NFailedUnits", {{"u", 2}}},
          {"NJobs", {{"u", 7}}},
          {"Version", {{"s", "252.22-1~deb12u1"}}}};
}

Families ByFamily(const metrics::testing::RecordingSink& sink) {
  Families families;
  for (const auto& sample : sink.samples) {
    std::string key;
    for (size_t i = 0; i < sample.label_values.size(); ++i) {
      key += (i ? "," : "") + sample.label_values[i];
    }
    families[sample.desc->name][key] = sample.value;
  }
  return families;
}

class ManagerStateTest : public testing::FakeBusTest {
 protected:
  // Calls to systemd-resolved since the start, however they ended.
  static double ResolverCalls() {
    metrics::testing::RecordingSink sink;
    DbusCallMetrics().Collect(sink);
    double total = 0;
    for (const auto& sample : sink.samples) {
      if (sample.label_values[0] == "resolved") total += sample.value;
    }
    return total;
  }

  // One collection; what the collector printed goes to `lines`.
  Families Collect(std::string* printed = nullptr) {
    ManagerStateCollector collector(ManagerConnection());
    metrics::testing::RecordingSink sink;
    ::testing::internal::CaptureStdout();
    collector.Collect(sink);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return ByFamily(sink);
  }
};

TEST_F(ManagerStateTest, EveryStateGetsASampleAndOnlyTheCurrentOneIsSet) {
  std::vector<std::string> states(kManagerStates.begin(), kManagerStates.end());
  // One that this list does not know: it is added, set, next to the known ones.
  states.push_back("hibernating");
  for (const std::string& current : states) {
    SCOPED_TRACE(current);
    Serve(Manager(Healthy(current)));
    std::string printed;
    const Families families = Collect(&printed);
    EXPECT_EQ(printed, "");
    std::map<std::string, double> expected;
    for (std::string_view state : kManagerStates) expected[std::string(state)] = 0;
    expected[current] = 1;
    EXPECT_EQ(families.at("systemd_manager_state"), expected);
    EXPECT_EQ(families.at("systemd_failed_units"), (std::map<std::string, double>{{"", 2}}));
    EXPECT_EQ(families.at("systemd_queued_jobs"), (std::map<std::string, double>{{"", 7}}));
    EXPECT_EQ(families.at("systemd_version_info"),
              (std::map<std::string, double>{{"252.22-1~deb12u1", 1}}));
    EXPECT_EQ(fake_->Calls(),
              (std::vector<std::string>{kManagerGet + "SystemState", kManagerGet + "NFailedUnits",
                                        kManagerGet + "NJobs", kManagerGet + "Version"}));
  }
}

TEST_F(ManagerStateTest, AReadThatFailsLeavesOnlyItsFamilyOutAndPrintsNothing) {
  struct Case {
    const char* property;
    json value;  // an error reply, or a value of another type
    const char* family;
  };
  const Case cases[] = {
      {"SystemState", kFailed, "systemd_manager_state"},
      {"NFailedUnits", kFailed, "systemd_failed_units"},
      {"NJobs", {{"t", 7}}, "systemd_queued_jobs"},
      {"Version", kFailed, "systemd_version_info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    json properties = Healthy("running");
    properties[c.property] = c.value;
    Serve(Manager(properties));
    std::string printed;
    const Families families = Collect(&printed);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(families.count(c.family), 0u);
    EXPECT_EQ(families.size(), 3u);
    EXPECT_EQ(fake_->Calls().size(), 4u);
  }
}

TEST_F(ManagerStateTest, NoManagerPrintsTheConnectionLineAndGivesNothing) {
  ManagerStateCollector collector(
      BusTarget{"unix:path=/nonexistent/socket", std::nullopt, kCallTimeout});
  metrics::testing::RecordingSink sink;
  ::testing::internal::CaptureStdout();
  collector.Collect(sink);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("couldn't get dbus connection: ", 0), 0u) << out;
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(sink.outcome, metrics::Outcome::kFailed);
}

// The registration the switches make, judged by the calls the fake serves and the lines printed.
TEST_F(ManagerStateTest, SwitchesDecideWhichGroupsAreCalled) {
  // A host without systemd-resolved: nobody owns its name.
  Serve(Manager(Healthy("degraded")));
  struct Case {
    bool manager_state;
    OnOffAuto resolved;
    bool resolver_called;
  };
  for (const Case c : {Case{false, OnOffAuto::kOn, true}, Case{false, OnOffAuto::kOff, false},
                       Case{true, OnOffAuto::kOff, false}, Case{false, OnOffAuto::kAuto, false}}) {
    SCOPED_TRACE(::testing::Message() << "manager_state=" << c.manager_state
                                      << " resolved=" << static_cast<int>(c.resolved));
    CollectorOptions options;
    options.systemd.connect = ManagerConnection();
    options.systemd.families.manager_state = c.manager_state;
    options.systemd.families.resolved = c.resolved;
    options.resolved.connect = BusTarget{};
    auto registry = std::make_shared<metrics::Registry>();
    RegisterCollectors(*registry, options);
    fake_->ClearCalls();
    const double resolver_calls_before = ResolverCalls();
    ::testing::internal::CaptureStdout();
    const std::string text = testing::ScrapeText(registry);
    const std::string out = ::testing::internal::GetCapturedStdout();

    // On, each of the nine collectors fails at its first read and says so; off, none calls; auto
    // finds no resolver on the bus and calls none either.
    EXPECT_EQ(ResolverCalls() - resolver_calls_before, c.resolver_called ? 9 : 0);
    EXPECT_EQ(out.find("Error getting cache statistics") != std::string::npos, c.resolver_called)
        << out;
    if (!c.resolver_called) {
      EXPECT_EQ(out, "");
    }
    size_t group_reads = 0;
    for (const std::string& call : fake_->Calls()) {
      for (const char* property : {"SystemState", "NFailedUnits", "NJobs", "Version"}) {
        if (call == kManagerGet + property) ++group_reads;
      }
    }
    EXPECT_EQ(group_reads, c.manager_state ? 4u : 0u);
    EXPECT_EQ(text.find("systemd_manager_state{state=\"degraded\"} 1\n") != std::string::npos,
              c.manager_state);
    EXPECT_EQ(text.find("systemd_resolved_"), std::string::npos);
  }
}

// The per-collector figures follow each gather: a call that times out or fails sets the
// collector's success to 0 for that gather only, and the D-Bus call counts grow by what happened.
TEST_F(ManagerStateTest, CollectorSuccessFollowsEachGather) {
  Serve(Manager(Healthy("running")));
  auto registry = std::make_shared<metrics::Registry>();
  registry->Register(std::make_shared<ManagerStateCollector>(ManagerConnection(300ms)));
  registry->Register(std::make_shared<metrics::ScrapeCollectorMetrics>());
  DbusCallMetrics calls;
  auto gather = [&] {
    metrics::testing::RecordingSink sink;
    ::testing::internal::CaptureStdout();
    registry->Collect(sink);
    calls.Collect(sink);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    return ByFamily(sink);
  };
  const std::string name = "systemd_manager_state";
  const auto count = [](const Families& f, const char* result) {
    return f.at("unitscope_dbus_calls_total").at(std::string("systemd,") + result);
  };

  const Families healthy = gather();
  EXPECT_EQ(healthy.at("unitscope_scrape_collector_success").at(name), 1);
  EXPECT_GE(healthy.at("unitscope_scrape_collector_duration_seconds").at(name), 0);

  ASSERT_TRUE(fake_->Hang());
  const Families hung = gather();
  EXPECT_EQ(hung.at("unitscope_scrape_collector_success").at(name), 0);
  EXPECT_EQ(hung.count("systemd_manager_state"), 0u);
  // The first read waits out its timeout; the connection is then taken for hung and the other
  // three are never sent.
  EXPECT_EQ(count(hung, "timeout") - count(healthy, "timeout"), 1);
  EXPECT_GE(hung.at("unitscope_scrape_collector_duration_seconds").at(name), 0.3);

  ASSERT_TRUE(fake_->Resume());
  const Families resumed = gather();
  EXPECT_EQ(resumed.at("unitscope_scrape_collector_success").at(name), 1);
  EXPECT_EQ(count(resumed, "ok") - count(hung, "ok"), 4);

  json properties = Healthy("running");
  properties["NJobs"] = kFailed;
  Serve(Manager(properties));
  const Families failed = gather();
  EXPECT_EQ(failed.at("unitscope_scrape_collector_success").at(name), 0);
  EXPECT_EQ(count(failed, "error") - count(resumed, "error"), 1);
  EXPECT_EQ(count(failed, "ok") - count(resumed, "ok"), 3);
}

}  // namespace
}  // namespace unitscope::systemd
