/*
 * Scrapes the registered collectors against a fake host and checks the exposition text and the
 * order of the D-Bus calls behind it. SmallHost builds the scenario, the fixture serves it before
 * each test, and Scrape registers the collectors in a new registry and gathers once. Both tests
 * use the same scenario, so a value changed there can change the golden text.
 */
#include "systemd/collectors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/encoder.h"
#include "metrics/prometheus_registry.h"
#include "support/fake_service.h"
#include "support/test_bus.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

// A small host: both services on one fake, a few units of each kind, the boot timeline of a
// machine without initrd, a hardware watchdog and a resolver that has answered some queries.
json SmallHost() {
  // Microseconds since the epoch, shared by the service and the mount: activation began at
  // 1700000004.9 s and was done 0.1 s later. The two zeros stand for changes that have not
  // happened.
  const json times = {{"ActiveEnterTimestamp", {{"t", 1700000005000000}}},
                      {"ActiveExitTimestamp", {{"t", 0}}},
                      {"InactiveEnterTimestamp", {{"t", 0}}},
                      {"InactiveExitTimestamp", {{"t", 1700000004900000}}}};
  // The wall clock and monotonic pings agree on the boot time: 1700000100250000 - 100250000 =
  // 1700000000000000, the base the stages below use too. The watchdog interval of 30000000 µs is
  // 30 s.
  json manager = {
      {"WatchdogDevice", {{"s", "/dev/watchdog0"}}},
      {"RuntimeWatchdogUSec", {{"t", 30000000}}},
      {"WatchdogLastPingTimestamp", {{"t", 1700000100250000}}},
      {"WatchdogLastPingTimestampMonotonic", {{"t", 100250000}}},
  };
  // Stages of a boot without initrd: those systemd never reached are 0, as it reports them.
  const char* stages[] = {"Finish",
                          "Firmware",
                          "Loader",
                          "Kernel",
                          "InitRD",
                          "InitRDGeneratorsStart",
                          "InitRDGeneratorsFinish",
                          "InitRDSecurityStart",
                          "InitRDSecurityFinish",
                          "InitRDUnitsLoadStart",
                          "InitRDUnitsLoadFinish",
                          "GeneratorsStart",
                          "GeneratorsFinish",
                          "SecurityStart",
                          "SecurityFinish",
                          "Userspace",
                          "UnitsLoadStart",
                          "UnitsLoadFinish"};
  // Each stage gets its place in the list times 250000 µs: Kernel, at index 3, gets 750000. The
  // clock also runs on over the seven initrd stages, so GeneratorsStart, at index 11, gets
  // 2750000.
  uint64_t monotonic = 0;
  for (const char* stage : stages) {
    // A prefix test, which also matches the stage called just InitRD.
    const bool initrd = std::string(stage).rfind("InitRD", 0) == 0;
    const uint64_t value = initrd ? 0 : monotonic;
    manager[std::string(stage) + "TimestampMonotonic"] = {{"t", value}};
    // A stage that was not reached has 0 on both clocks; adding the base to it would turn it into
    // a stage reached at boot time.
    manager[std::string(stage) + "Timestamp"] = {{"t", value == 0 ? 0 : 1700000000000000 + value}};
    monotonic += 250000;
  }
  // Finish is the last stage to be reached.
  manager["FinishTimestampMonotonic"] = {{"t", 4500000}};
  // Set by hand to the base plus 4500000, because the loop gave Finish, first in the list, 0 on
  // both clocks.
  manager["FinishTimestamp"] = {{"t", 1700000004500000}};
  // Systems without firmware timestamps answer with an error for them.
  manager["LoaderTimestamp"] = {
      {"error", {{"name", "org.freedesktop.DBus.Error.UnknownProperty"}, {"message", "no"}}}};
  // The service's IP counters hold UINT64_MAX, which systemd reports when it has no accounting
  // data. The socket is dead, with zero counters and timestamps, and the device has only its row
  // in the unit list.
  json units = json::array({
      {{"name", "sshd.service"},
       {"sub_state", "running"},
       {"properties",
        {{"org.freedesktop.systemd1.Service",
          {{"Type", {{"s", "notify"}}},
           {"TasksCurrent", {{"t", 2}}},
           {"TasksMax", {{"t", 4915}}},
           {"NRestarts", {{"u", 1}}},
           {"IPIngressBytes", {{"t", UINT64_MAX}}},
           {"IPEgressBytes", {{"t", UINT64_MAX}}},
           {"IPIngressPackets", {{"t", UINT64_MAX}}},
           {"IPEgressPackets", {{"t", UINT64_MAX}}}}},
         {"org.freedesktop.systemd1.Unit", times}}}},
      {{"name", "boot.mount"},
       {"sub_state", "mounted"},
       {"properties",
        {{"org.freedesktop.systemd1.Mount", {{"Type", {{"s", "vfat"}}}}},
         {"org.freedesktop.systemd1.Unit", times}}}},
      {{"name", "sshd.socket"},
       {"active_state", "inactive"},
       {"sub_state", "dead"},
       {"properties",
        {{"org.freedesktop.systemd1.Socket",
          {{"NAccepted", {{"u", 0}}}, {"NConnections", {{"u", 0}}}, {"NRefused", {{"u", 0}}}}},
         {"org.freedesktop.systemd1.Unit",
          {{"ActiveEnterTimestamp", {{"t", 0}}},
           {"ActiveExitTimestamp", {{"t", 0}}},
           {"InactiveEnterTimestamp", {{"t", 0}}},
           {"InactiveExitTimestamp", {{"t", 0}}}}}}}},
      {{"name", "dev-vda1.device"}, {"sub_state", "plugged"}},
  });
  // Both names are listed so that the one fake answers for the manager and the resolver alike.
  return {
      {"names", {"org.freedesktop.systemd1", "org.freedesktop.resolve1"}},
      {"units", units},
      {"objects",
       {{"/org/freedesktop/systemd1", {{"org.freedesktop.systemd1.Manager", manager}}},
        {"/org/freedesktop/resolve1",
         {{"org.freedesktop.resolve1.Manager",
           {{"CacheStatistics", {{"(ttt)", {3, 41, 17}}}},
            {"TransactionStatistics", {{"(tt)", {0, 58}}}},
            {"DNSSECStatistics", {{"(tttt)", {0, 0, 0, 0}}}}}}}}}},
  };
}

class CollectorsTest : public testing::FakeBusTest {
 protected:
  void SetUp() override {
    // The base goes first, because it checks the bus that Serve puts the fake on.
    FakeBusTest::SetUp();
    Serve(SmallHost());
  }

  std::string Scrape() {
    CollectorOptions options;
    // Options other than this one keep their defaults.
    options.systemd.connect = ManagerConnection();
    auto registry = std::make_shared<metrics::Registry>();
    RegisterCollectors(*registry, options);
    return testing::ScrapeText(registry);
  }
};

TEST_F(CollectorsTest, WholeHostExpositionMatchesTheGoldenFile) {
  const std::string golden = UNITSCOPE_TESTS_DIR "/systemd/golden/small_host.prom";
  ::testing::internal::CaptureStdout();
  const std::string text = Scrape();
  // Nothing may be printed during the scrape, even though the scenario answers LoaderTimestamp
  // with an error.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  testing::ExpectGolden(text, golden);
}

TEST_F(CollectorsTest, ResolverReadsComeFirstThenTheFamiliesInTableOrder) {
  Scrape();
  const auto calls = fake_->Calls();
  const std::string resolver = "Get /org/freedesktop/resolve1 ";
  const std::string manager = "Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ";
  // Guards the indexing below: with more than 27 calls, indexes 0 to 27 exist.
  ASSERT_GT(calls.size(), 27u);
  for (size_t i = 0; i < 27; ++i) EXPECT_EQ(calls[i].rfind(resolver, 0), 0u) << calls[i];
  // Index 27 is the first call after the resolver's 27 reads; a change in their number moves this
  // index and the start of the loop below.
  EXPECT_EQ(calls[27], manager + "FinishTimestampMonotonic");

  // Then: both boot families, the unit families (each starting with its unit list), the
  // watchdog families, and nothing of the resolver again.
  std::vector<std::string> markers;
  for (size_t i = 27; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].rfind(resolver, 0), 0u) << calls[i];
    // Keeps just the call that opens each family, so the reads within a family can change without
    // touching this test.
    if (calls[i] == manager + "FinishTimestampMonotonic" || calls[i] == "ListUnits" ||
        calls[i] == manager + "WatchdogDevice") {
      markers.push_back(calls[i]);
    }
  }
  // Two boot, 18 unit and 4 watchdog families make 24 markers. Each family repeats its opening
  // call, since nothing is cached from one to the next. A family added to one of these groups
  // raises its count here.
  std::vector<std::string> expected(2, manager + "FinishTimestampMonotonic");
  expected.insert(expected.end(), 18, "ListUnits");
  expected.insert(expected.end(), 4, manager + "WatchdogDevice");
  // Compares order as well as counts: a unit list fetched between two watchdog families would
  // fail.
  EXPECT_EQ(markers, expected);
}

}  // namespace
}  // namespace unitscope::systemd
