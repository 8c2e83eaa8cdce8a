#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "support/fake_service.h"
#include "support/test_bus.h"
#include "systemd/family_table.h"
#include "systemd/systemd_metric.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;
using Samples = std::map<std::string, double>;
using testing::CollectOnce;

constexpr uint64_t kAllBits = UINT64_MAX;

json Manager(json properties) {
  return {{"objects",
           {{"/org/freedesktop/systemd1", {{"org.freedesktop.systemd1.Manager", properties}}}}}};
}

class SystemWideFamiliesTest : public testing::FakeBusTest {
 protected:
  Samples Collect(std::string_view name) {
    auto family = FindSystemdFamily(name);
    EXPECT_TRUE(family.ok()) << name;
    if (!family) return {};
    SystemdMetricOptions options;
    options.connect = ManagerConnection();
    auto metric = NewSystemdMetric(**family, options);
    auto collected = CollectOnce(*metric);
    EXPECT_TRUE(collected.lines.empty());
    return collected.samples;
  }
};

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
  EXPECT_EQ(Collect("systemd_boot_time_seconds"),
            (Samples{{"Finish", 1.5},
                     {"Firmware", 0},
                     {"Userspace", 1700000000.123456},
                     {"UnitsLoadFinish", 18446744073709551615.0 / 1e6}}));
  EXPECT_EQ(
      Collect("systemd_boot_monotonic_seconds"),
      (Samples{{"Finish", 2}, {"Firmware", 0}, {"Userspace", 3.25}, {"UnitsLoadFinish", 1e-6}}));
}

TEST_F(SystemWideFamiliesTest, BootStagesReadMonotonicThenWallClockAndSkipTheRestOfAFailedStage) {
  Serve(Manager({{"FinishTimestamp", {{"t", 1}}}, {"FinishTimestampMonotonic", {{"t", 1}}}}));
  Collect("systemd_boot_time_seconds");
  const auto calls = fake_->Calls();
  ASSERT_GE(calls.size(), 3u);
  const std::string prefix = "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ";
  EXPECT_EQ(calls[0], prefix + "FinishTimestampMonotonic");
  EXPECT_EQ(calls[1], prefix + "FinishTimestamp");
  // Every other stage fails at its first read and costs one call.
  EXPECT_EQ(calls[2], prefix + "FirmwareTimestampMonotonic");
  EXPECT_EQ(calls.size(), 2u + 17u);
}

struct WatchdogCase {
  const char* title;
  json manager;
  std::map<std::string, Samples> expected;  // family -> samples
};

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

TEST_F(SystemWideFamiliesTest, EmptyWatchdogDeviceCostsOneRead) {
  Serve(Manager({{"WatchdogDevice", {{"s", ""}}}, {"RuntimeWatchdogUSec", {{"t", 1}}}}));
  Collect("systemd_watchdog_runtime_seconds");
  EXPECT_EQ(fake_->Calls(),
            std::vector<std::string>{
                "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager WatchdogDevice"});
}

}  // namespace
}  // namespace unitscope::systemd
