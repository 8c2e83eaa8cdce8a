// A systemd or systemd-resolved that stops answering: every call ends at the connection's
// timeout, the scrape keeps what was read before, and the next scrape after the hang is whole.
// A peer that never answers the handshake holds a connection no longer than a call.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/global_registry.h"
#include "support/silent_socket.h"
#include "support/small_manager.h"
#include "support/text.h"
#include "systemd/manager_state.h"
#include "systemd/resolved_collector.h"
#include "systemd/systemd_metric.h"

namespace unitscope::systemd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Count;
using test::Lines;

constexpr auto kTimeout = std::chrono::microseconds(300ms);
constexpr size_t kUnits = 6;

class HungPeerTest : public testing::FakeBusTest {
 protected:
  // One scrape of the registry with what it printed and how long it took.
  struct Scraped {
    std::string text;
    std::vector<std::string> lines;
    std::chrono::steady_clock::duration took;
  };
  Scraped ScrapeOf(std::shared_ptr<metrics::Registry> registry) {
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    Scraped scraped;
    scraped.text = testing::ScrapeText(std::move(registry));
    scraped.lines = Lines(::testing::internal::GetCapturedStdout());
    scraped.took = std::chrono::steady_clock::now() - start;
    return scraped;
  }
};

TEST_F(HungPeerTest, ManagerHungMidStreamGivesWhatWasReadAndTheFailedFamilysLine) {
  // Calls: ListUnits for the states; ListUnits and two Gets of the task counts; then silence.
  json scenario = test::SmallManager(kUnits);
  scenario["hang_after"] = 4;
  Serve(scenario);
  SystemdMetricOptions options;
  options.connect = ManagerConnection(kTimeout);
  auto registry = std::make_shared<metrics::Registry>();
  for (const char* name :
       {"systemd_unit_state", "systemd_unit_tasks_current", "systemd_service_restart_total"}) {
    registry->Register(NewSystemdMetric(**FindSystemdFamily(name), options));
  }

  Scraped hung = ScrapeOf(registry);
  EXPECT_EQ(Count(hung.text, "systemd_unit_state{"), kUnits * 5) << hung.text;
  // The units read before the hang, and none after it.
  EXPECT_NE(hung.text.find("systemd_unit_tasks_current{name=\"u0.service\"} 1\n"
                           "systemd_unit_tasks_current{name=\"u1.service\"} 2\n"),
            std::string::npos)
      << hung.text;
  EXPECT_EQ(Count(hung.text, "systemd_unit_tasks_current{"), 2u) << hung.text;
  EXPECT_EQ(Count(hung.text, "systemd_service_restart_total"), 0u) << hung.text;
  // The per-unit reads fail silently; the unit list that times out says so.
  EXPECT_EQ(hung.lines, std::vector<std::string>{
                            "could not get list of systemd units from dbus: Connection timed out"});
  // The window's reads in flight time out together and the connection is then taken for hung:
  // one timeout for the task counts, one for the unit list of the restarts.
  EXPECT_GE(hung.took, 2 * kTimeout);
  EXPECT_LT(hung.took, 4 * kTimeout + 2s);
  // Every unit's read was asked for only while the manager still seemed alive: the reads after
  // the first timeout never went out.
  size_t hung_calls = 0;
  for (const std::string& call : fake_->Calls()) hung_calls += call.starts_with("hung ") ? 1 : 0;
  EXPECT_EQ(hung_calls, kUnits - 2 + 1);

  ASSERT_TRUE(fake_->Resume());
  Scraped resumed = ScrapeOf(registry);
  EXPECT_EQ(Count(resumed.text, "systemd_unit_tasks_current{"), kUnits) << resumed.text;
  EXPECT_EQ(Count(resumed.text, "systemd_service_restart_total{"), kUnits) << resumed.text;
  EXPECT_TRUE(resumed.lines.empty()) << resumed.lines.front();
}

TEST_F(HungPeerTest, OneCallAtATimeStopsAtTheFirstTimeout) {
  json scenario = test::SmallManager(kUnits);
  scenario["hang_after"] = 2;
  Serve(scenario);
  SystemdMetricOptions options;
  options.connect = ManagerConnection(kTimeout);
  options.read_window = 1;
  auto metric = NewSystemdMetric(**FindSystemdFamily("systemd_unit_tasks_current"), options);
  const auto start = std::chrono::steady_clock::now();
  auto collected = testing::CollectOnce(*metric);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(collected.samples.size(), 1u);
  EXPECT_TRUE(collected.lines.empty());
  // One timeout, not one per unit.
  EXPECT_LT(took, 2 * kTimeout + 2s);
  EXPECT_EQ(fake_->Calls().size(), 3u);
}

TEST_F(HungPeerTest, ResolverHungMidStreamPrintsTheStatisticThatTimedOut) {
  // The first collector reads all three statistics, the second only the cache statistics.
  Serve({{"names", {"org.freedesktop.resolve1"}},
         {"hang_after", 4},
         {"objects",
          {{"/org/freedesktop/resolve1",
            {{"org.freedesktop.resolve1.Manager",
              {{"CacheStatistics", {{"(ttt)", {10, 20, 30}}}},
               {"TransactionStatistics", {{"(tt)", {1, 2}}}},
               {"DNSSECStatistics", {{"(tttt)", {5, 6, 7, 8}}}}}}}}}}});
  ResolvedCollectorOptions options;
  options.connect.call_timeout = kTimeout;
  auto registry = std::make_shared<metrics::Registry>();
  RegisterResolvedCollectors(*registry, options);

  Scraped hung = ScrapeOf(registry);
  EXPECT_EQ(hung.text,
            "# HELP systemd_resolved_current_transactions Resolved Current Transactions\n"
            "# TYPE systemd_resolved_current_transactions gauge\n"
            "systemd_resolved_current_transactions 1\n");
  std::vector<std::string> expected = {
      "Error getting transaction statistics: Connection timed out"};
  expected.resize(ResolvedFamilies().size() - 1,
                  "Error getting cache statistics: Connection timed out");
  EXPECT_EQ(hung.lines, expected);

  ASSERT_TRUE(fake_->Resume());
  Scraped resumed = ScrapeOf(registry);
  EXPECT_EQ(Count(resumed.text, "# TYPE"), ResolvedFamilies().size()) << resumed.text;
  EXPECT_TRUE(resumed.lines.empty());
}

TEST_F(HungPeerTest, APeerThatNeverCompletesTheHandshakeFailsAtTheTimeout) {
  // A hung systemd on its private socket.
  test::SilentSocket never;
  ASSERT_TRUE(never.ok()) << never.error();

  for (bool bus_client : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    auto bus = openBus(never.address(), bus_client, kTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().text,
              fmt::format("{} {}: Connection timed out",
                          bus_client ? "authenticate and hello" : "authenticate", never.address()));
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + 2s);
  }
}

// A scrape's connection waits, handshake and fallback together, until the call timeout or the
// scrape's deadline, whichever comes first; the fallback gets only what the deadline leaves.
TEST_F(HungPeerTest, ConnectingEndsByTheCallTimeoutOrTheDeadlineWhicheverComesFirst) {
  test::SilentSocket system;
  test::SilentSocket fallback;
  ASSERT_TRUE(system.ok()) << system.error();
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  constexpr std::chrono::microseconds kLong = 6s;
  constexpr std::chrono::microseconds kShort = kTimeout;
  const std::string missing = "unix:path=" + bus_.dir() + "/missing";
  const std::string deadline_text(kDeadlineExceeded);
  struct Case {
    const char* title;
    std::string system;
    std::optional<std::string> fallback;
    std::chrono::microseconds call_timeout;
    std::chrono::milliseconds deadline;  // from the start; not above 0: passed already
    std::string error;
    size_t system_connections, fallback_connections;
    std::chrono::milliseconds took;
  } cases[] = {
      {"the deadline cuts the handshake", system.address(), std::nullopt, kLong, 300ms,
       deadline_text, 1, 0, 300ms},
      {"no fallback once the deadline has passed", system.address(), fallback.address(), kLong,
       300ms, deadline_text, 1, 0, 300ms},
      {"the fallback waits only what is left", missing, fallback.address(), kLong, 300ms,
       deadline_text, 0, 1, 300ms},
      {"the call timeout comes first, for each address", system.address(), fallback.address(),
       kShort, 6000ms, "authenticate " + fallback.address() + ": Connection timed out", 1, 1,
       600ms},
      {"nothing is tried after the deadline", system.address(), fallback.address(), kLong, 0ms,
       deadline_text, 0, 0, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const size_t system_before = system.Connections();
    const size_t fallback_before = fallback.Connections();
    const auto start = std::chrono::steady_clock::now();
    auto bus = OpenForScrape(BusTarget{c.system, c.fallback, c.call_timeout}, start + c.deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().text, c.error);
    EXPECT_EQ(system.Connections() - system_before, c.system_connections);
    EXPECT_EQ(fallback.Connections() - fallback_before, c.fallback_connections);
    EXPECT_GE(took, c.took);
    EXPECT_LT(took, c.took + 1s);
  }
}

// A system bus that takes connections and never answers (a stopped dbus-daemon) holds no
// collector past the scrape's deadline, however long the call timeout: each says so as a call that
// the deadline cut does, and tells its sink it was cut.
TEST_F(HungPeerTest, ASilentSystemBusHoldsNoCollectorPastTheDeadline) {
  test::SilentSocket system;
  test::SilentSocket private_socket;
  ASSERT_TRUE(system.ok()) << system.error();
  ASSERT_TRUE(private_socket.ok()) << private_socket.error();
  constexpr std::chrono::microseconds kCall = 6s;
  const BusTarget manager{system.address(), private_socket.address(), kCall};
  SystemdMetricOptions unit_options;
  unit_options.connect = manager;
  ResolvedCollectorOptions resolver_options;
  resolver_options.connect = BusTarget{system.address(), std::nullopt, kCall};
  const std::string cut_manager = "couldn't get dbus connection: scrape deadline exceeded\n";
  struct Case {
    const char* title;
    std::shared_ptr<metrics::Metric> collector;
    std::string line;
  } cases[] = {
      {"unit family", NewSystemdMetric(**FindSystemdFamily("systemd_unit_state"), unit_options),
       cut_manager},
      {"manager state", std::make_shared<ManagerStateCollector>(manager), cut_manager},
      {"resolver",
       *NewResolvedCollector("systemd_resolved_cache_hits_total", "Resolved Total Cache Hits", {},
                             resolver_options),
       "Error connecting to system bus: scrape deadline exceeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A scrape timeout of 2 s less the offset of 0.5 s.
    metrics::testing::RecordingSink sink;
    const auto start = std::chrono::steady_clock::now();
    sink.deadline = start + 1500ms;
    ::testing::internal::CaptureStdout();
    c.collector->Collect(sink);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, c.line);
    EXPECT_TRUE(sink.samples.empty());
    EXPECT_EQ(sink.outcome, metrics::Outcome::kCutByDeadline);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 2s);
  }
  EXPECT_EQ(system.Connections(), std::size(cases));
  EXPECT_EQ(private_socket.Connections(), 0u);
}

}  // namespace
}  // namespace unitscope::systemd
