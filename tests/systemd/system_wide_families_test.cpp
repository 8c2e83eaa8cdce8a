/*
 * Collects the boot stage and watchdog families from a scripted manager and checks the samples,
 * the lines printed and the bus calls made. Manager() wraps a property map into a scenario, Serve
 * puts it behind the fake bus, and the fixture's Collect looks a family up by name, scrapes it
 * once and returns its samples. A scenario has to be served before the scrape, and fake_->Calls()
 * is read after it. The boot tests show that a stage needs both of its readings, the watchdog
 * tests that the values depend on the device name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "support/fake_service.h"
#include "support/test_bus.h"
#include "systemd/boot_stage_timestamps.h"
#include "systemd/family_table.h"
#include "systemd/systemd_metric.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;
using Samples = std::map<std::string, double>;
using testing::CollectOnce;

// The largest uint64 is treated as an ordinary reading in these families, not as "unset": both the
// boot and the watchdog tests expect it divided by 1e6 like any other microsecond count.
constexpr uint64_t kAllBits = UINT64_MAX;

// The argument maps a property name to a typed value such as {"t", 7}, or to an {"error", ...}
// reply. It is nested under the manager's object path and interface, so callers name bare
// properties.
json Manager(json properties) {
  return {{"objects",
           {{"/org/freedesktop/systemd1", {{"org.freedesktop.systemd1.Manager", properties}}}}}};
}

class SystemWideFamiliesTest : public testing::FakeBusTest {
 protected:
  // The family's samples; it must print `lines` and nothing else.
  Samples Collect(std::string_view name, const std::vector<std::string>& lines = {}) {
    auto family = FindSystemdFamily(name);
    EXPECT_TRUE(family.ok()) << name;
    // ASSERT_TRUE cannot be used in a function that returns a value, so the check above is an
    // EXPECT and this return keeps a failed lookup from being dereferenced below.
    if (!family) return {};
    SystemdMetricOptions options;
    options.connect = ManagerConnection();
    auto metric = NewSystemdMetric(**family, options);
    auto collected = CollectOnce(*metric);
    // With the default argument this asserts silence, so a caller that passes no lines also checks
    // that nothing was printed.
    EXPECT_EQ(collected.lines, lines) << name;
    return collected.samples;
  }
};

// A stage counts when both its wall clock and its monotonic property arrive as numbers; whichever
// family is scraped, losing one of the two drops the stage from both.
TEST_F(SystemWideFamiliesTest, BootStagesAreInBothFamiliesOrInNeither) {
  Serve(Manager({
      // Wall clock 1.5 s, monotonic 2 s.
      {"FinishTimestamp", {{"t", 1500000}}},
      {"FinishTimestampMonotonic", {{"t", 2000000}}},
      // Zero is a value like any other.
      {"FirmwareTimestamp", {{"t", 0}}},
      {"FirmwareTimestampMonotonic", {{"t", 0}}},
      // One of the two missing: the stage is in neither family.
      {"LoaderTimestampMonotonic", {{"t", 7}}},
      {"KernelTimestamp", {{"t", 7}}},
      {"KernelTimestampMonotonic",
       {{"error", {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "boom"}}}}},
      // A text that is not a number.
      {"InitRDTimestamp", {{"s", "soon"}}},
      {"InitRDTimestampMonotonic", {{"t", 9}}},
      {"UserspaceTimestamp", {{"t", 1700000000123456}}},
      {"UserspaceTimestampMonotonic", {{"t", 3250000}}},
      {"UnitsLoadFinishTimestamp", {{"t", kAllBits}}},
      {"UnitsLoadFinishTimestampMonotonic", {{"t", 1}}},
  }));
  // The failed read says so; the stages the fake does not know are left out without a word.
  const std::vector<std::string> failed = {"could not get boot stage timestamps from dbus: boom"};
  // Microseconds become seconds: 1500000 gives 1.5. Loader, Kernel and InitRD are gone, each for a
  // different reason, and the Kernel error alone accounts for the printed line.
  EXPECT_EQ(Collect("systemd_boot_time_seconds", failed),
            (Samples{{"Finish", 1.5},
                     {"Firmware", 0},
                     {"Userspace", 1700000000.123456},
                     {"UnitsLoadFinish", 18446744073709551615.0 / 1e6}}));
  // The same four stages as above, now with the monotonic values: 3250000 gives 3.25 and 1 gives
  // 1e-6. The failure line is expected again because this is a separate scrape.
  EXPECT_EQ(
      Collect("systemd_boot_monotonic_seconds", failed),
      (Samples{{"Finish", 2}, {"Firmware", 0}, {"Userspace", 3.25}, {"UnitsLoadFinish", 1e-6}}));
}

// Every stage answered: stage i at i + 1 seconds, monotonic and wall clock alike.
json EveryBootStage() {
  json properties = json::object();
  for (size_t i = 0; i < kBootStages.size(); ++i) {
    const std::string stage(kBootStages[i]);
    // Stage 0 gets 1000000, which is 1 s, and stage 17 gets 18000000. No stage is zero or missing,
    // so a lower sample count can come only from what a case does to the replies.
    properties[stage + "TimestampMonotonic"] = {{"t", (i + 1) * 1000000}};
    properties[stage + "Timestamp"] = {{"t", (i + 1) * 1000000}};
  }
  return properties;
}

// A boot family whose reads fail prints its failure line once per scrape, however many of its
// reads fail, and tells its sink how it ended; a stage the manager does not know is no failure.
TEST_F(SystemWideFamiliesTest, BootStagesPrintTheirFailureLineOncePerScrape) {
  using namespace std::chrono_literals;
  const std::string line = "could not get boot stage timestamps from dbus: ";
  // Only the wall clock reads are turned into errors. The monotonic ones still succeed, so each
  // stage fails at its second read, and 18 such failures must still give one line.
  json denied = EveryBootStage();
  for (std::string_view stage : kBootStages) {
    denied[std::string(stage) + "Timestamp"] = {
        {"error", {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "Denied"}}}};
  }
  json known = {{"FinishTimestampMonotonic", {{"t", 2000000}}},
                {"FinishTimestamp", {{"t", 2000000}}}};
  // The first scrape is held against stages, lines and outcome. The shorter of call_timeout and
  // deadline decides how a hung read ends: 300ms against 60s is a timeout and kFailed, the reverse
  // is kCutByDeadline.
  struct Case {
    const char* title;
    json manager;
    std::optional<int64_t> hang_after;  // calls answered before the manager stops answering
    std::chrono::microseconds call_timeout;
    std::chrono::milliseconds deadline;  // from the start of the scrape
    size_t stages;
    std::vector<std::string> lines;
    // Without a value the outcome is not compared.
    std::optional<metrics::Outcome> outcome;
  } cases[] = {
      {"every read answered",
       EveryBootStage(),
       std::nullopt,
       kCallTimeout,
       60s,
       18,
       {},
       metrics::Outcome::kSucceeded},
      // A systemd older than most stages: their reads are answered UnknownProperty.
      {"stages the manager does not know",
       known,
       std::nullopt,
       kCallTimeout,
       60s,
       1,
       {},
       std::nullopt},
      {"an error reply for every stage",
       denied,
       std::nullopt,
       kCallTimeout,
       60s,
       0,
       {line + "Denied"},
       metrics::Outcome::kFailed},
      // The reads after the one that timed out are refused unsent, as on a hung connection.
      {"a read that times out",
       EveryBootStage(),
       2,
       300ms,
       60s,
       1,
       {line + "Connection timed out"},
       metrics::Outcome::kFailed},
      {"a read cut by the deadline",
       EveryBootStage(),
       2,
       kCallTimeout,
       300ms,
       1,
       {line + "scrape deadline exceeded"},
       metrics::Outcome::kCutByDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    json scenario = Manager(c.manager);
    // With 2 here the first stage gets both of its answers and yields the one expected sample; the
    // third call is sent and hangs.
    if (c.hang_after) scenario["hang_after"] = *c.hang_after;
    Serve(scenario);
    SystemdMetricOptions options;
    options.connect = ManagerConnection(c.call_timeout);
    auto metric = NewSystemdMetric(**FindSystemdFamily("systemd_boot_monotonic_seconds"), options);

    auto scraped = CollectOnce(*metric, std::chrono::steady_clock::now() + c.deadline);
    EXPECT_EQ(scraped.samples.size(), c.stages);
    EXPECT_EQ(scraped.lines, c.lines);
    if (c.outcome) {
      EXPECT_EQ(scraped.outcome, *c.outcome);
    }
    if (c.hang_after) {
      // Two calls answered plus the one left hanging make 3. A larger count would mean that reads
      // were still sent after the hang, each of which could wait in turn.
      EXPECT_EQ(fake_->Calls().size(), static_cast<size_t>(*c.hang_after) + 1);
      ASSERT_TRUE(fake_->Resume());
    }
    // The next scrape prints its own line, or none once the manager answers again.
    auto next = CollectOnce(*metric);
    // The metric object is the same one, so this also shows that a failure is not remembered: a
    // resumed manager gives silence, while a lasting error prints its line again.
    EXPECT_EQ(next.lines, c.hang_after ? std::vector<std::string>{} : c.lines);
  }
}

TEST_F(SystemWideFamiliesTest, BootStagesReadMonotonicThenWallClockAndSkipTheRestOfAFailedStage) {
  Serve(Manager({{"FinishTimestamp", {{"t", 1}}}, {"FinishTimestampMonotonic", {{"t", 1}}}}));
  Collect("systemd_boot_time_seconds");
  const auto calls = fake_->Calls();
  // Guards the indexing of calls[0] to calls[2] below.
  ASSERT_GE(calls.size(), 3u);
  const std::string prefix = "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ";
  EXPECT_EQ(calls[0], prefix + "FinishTimestampMonotonic");
  EXPECT_EQ(calls[1], prefix + "FinishTimestamp");
  // Every other stage fails at its first read and costs one call.
  EXPECT_EQ(calls[2], prefix + "FirmwareTimestampMonotonic");
  // Finish costs two reads and the other 17 stages one each, 19 in all. Reading the wall clock of
  // a stage whose monotonic read had failed would raise this to 36.
  EXPECT_EQ(calls.size(), 2u + 17u);
}

// Only the families named in expected are scraped. An empty Samples means that the family must
// give nothing, and the key "" belongs to systemd_watchdog_enabled, which has no label.
struct WatchdogCase {
  const char* title;
  json manager;
  std::map<std::string, Samples> expected;  // family -> samples
};

// The device decides everything: a name gives enabled 1, an empty string gives 0, and an
// unreadable device gives no sample at all. The other three families also need their own value to
// be a number. Collect is called without lines, so even the failed device read has to stay silent,
// unlike a failed boot stage read.
TEST_F(SystemWideFamiliesTest, WatchdogFamilies) {
  const json error = {{"error", {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "x"}}}};
  const WatchdogCase cases[] = {
      {"device with all values",
       {{"WatchdogDevice", {{"s", "/dev/watchdog0"}}},
        {"RuntimeWatchdogUSec", {{"t", kAllBits}}},
        {"WatchdogLastPingTimestamp", {{"t", 1700000000500000}}},
        {"WatchdogLastPingTimestampMonotonic", {{"t", 2500000}}}},
       {{"systemd_watchdog_enabled", {{"", 1}}},
        {"systemd_watchdog_runtime_seconds", {{"/dev/watchdog0", 18446744073709551615.0 / 1e6}}},
        {"systemd_watchdog_last_ping_time_seconds", {{"/dev/watchdog0", 1700000000.5}}},
        {"systemd_watchdog_last_ping_monotonic_seconds", {{"/dev/watchdog0", 2.5}}}}},
      {"empty device",
       {{"WatchdogDevice", {{"s", ""}}}, {"RuntimeWatchdogUSec", {{"t", 30000000}}}},
       {{"systemd_watchdog_enabled", {{"", 0}}},
        {"systemd_watchdog_runtime_seconds", {}},
        {"systemd_watchdog_last_ping_time_seconds", {}},
        {"systemd_watchdog_last_ping_monotonic_seconds", {}}}},
      {"no device property at all",
       {{"RuntimeWatchdogUSec", {{"t", 30000000}}}},
       {{"systemd_watchdog_enabled", {}},
        {"systemd_watchdog_runtime_seconds", {}},
        {"systemd_watchdog_last_ping_time_seconds", {}},
        {"systemd_watchdog_last_ping_monotonic_seconds", {}}}},
      {"device property fails",
       {{"WatchdogDevice", error}, {"RuntimeWatchdogUSec", {{"t", 30000000}}}},
       {{"systemd_watchdog_enabled", {}}, {"systemd_watchdog_runtime_seconds", {}}}},
      {"one value missing, one not a number",
       {{"WatchdogDevice", {{"s", "/dev/watchdog1"}}},
        {"RuntimeWatchdogUSec", {{"t", 30000000}}},
        {"WatchdogLastPingTimestamp", {{"s", "never"}}}},
       {{"systemd_watchdog_enabled", {{"", 1}}},
        {"systemd_watchdog_runtime_seconds", {{"/dev/watchdog1", 30}}},
        {"systemd_watchdog_last_ping_time_seconds", {}},
        {"systemd_watchdog_last_ping_monotonic_seconds", {}}}},
      {"escapes of the text form stay in the label",
       {{"WatchdogDevice", {{"s", "/dev/wd\"0\\"}}}, {"RuntimeWatchdogUSec", {{"t", 0}}}},
       {{"systemd_watchdog_runtime_seconds", {{"/dev/wd\\\"0\\\\", 0}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Serve(Manager(c.manager));
    for (const auto& [family, samples] : c.expected) {
      EXPECT_EQ(Collect(family), samples) << family;
    }
  }
}

// The device is read first because it supplies the label. Once it is empty the timeout has nowhere
// to go, so it must not be asked for even though the manager has it.
TEST_F(SystemWideFamiliesTest, EmptyWatchdogDeviceCostsOneRead) {
  Serve(Manager({{"WatchdogDevice", {{"s", ""}}}, {"RuntimeWatchdogUSec", {{"t", 1}}}}));
  Collect("systemd_watchdog_runtime_seconds");
  EXPECT_EQ(fake_->Calls(),
            std::vector<std::string>{
                "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager WatchdogDevice"});
}

}  // namespace
}  // namespace unitscope::systemd
