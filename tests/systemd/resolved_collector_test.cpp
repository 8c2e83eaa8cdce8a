/*
 * Runs the resolver collectors against a fake service on a test bus and checks the samples
 * emitted, the lines printed and the D-Bus calls made. Resolver() builds the fake's scenario, the
 * fixture serves it, and CollectAll() registers a fresh set of collectors, runs each once and
 * gathers the values by family. The tests of the automatic mode set up their own bus instead,
 * because whether the resolver is absent, running or startable has to be decided per case. Call
 * counts outlive a single test, so they are compared as differences.
 */
#include "systemd/resolved_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect_support.h"
#include "metrics/global_registry.h"
#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/test_bus.h"
#include "systemd/call_counts.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;
using testing::CollectOnce;

// The order is part of the contract: CollectAll() files the sample of collector i under name i, so
// this list must follow registration order. It differs from the order of the reads, where cache
// statistics come before transaction statistics. Its size also serves as the number of collectors
// expected.
const std::vector<std::string> kFamilies = {
    "systemd_resolved_current_transactions",       "systemd_resolved_transactions_total",
    "systemd_resolved_current_cache_size",         "systemd_resolved_cache_hits_total",
    "systemd_resolved_cache_misses_total",         "systemd_resolved_dnssec_secure_total",
    "systemd_resolved_dnssec_insecure_total",      "systemd_resolved_dnssec_bogus_total",
    "systemd_resolved_dnssec_indeterminate_total",
};

// Each argument is a typed value such as {"(tt)", {4, 5}}, or an error for the fake to reply with.
// A null argument leaves the property out altogether, which the collector sees as "Unknown
// property or interface." and not as the message of a failed read.
json Resolver(json cache, json transactions, json dnssec) {
  json manager = json::object();
  if (!cache.is_null()) manager["CacheStatistics"] = cache;
  if (!transactions.is_null()) manager["TransactionStatistics"] = transactions;
  if (!dnssec.is_null()) manager["DNSSECStatistics"] = dnssec;
  return {{"names", {"org.freedesktop.resolve1"}},
          {"objects",
           {{"/org/freedesktop/resolve1", {{"org.freedesktop.resolve1.Manager", manager}}}}}};
}

// Put in place of a property's value, this makes the read of that property fail. Only the message
// reaches the printed line, as in "Error getting cache statistics: statistics unavailable".
const json kFailed = {
    {"error",
     {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "statistics unavailable"}}}};

class ResolvedCollectorTest : public testing::FakeBusTest {
 protected:
  // Every family once, in registration order: family -> value, and every line printed.
  std::map<std::string, double> CollectAll(std::vector<std::string>* lines = nullptr) {
    metrics::Registry registry;
    RegisterResolvedCollectors(registry);
    std::map<std::string, double> values;
    auto collectors = registry.GetMetrics();
    // Not an ASSERT, because those return without a value and can't be used in a function that
    // returns the map.
    EXPECT_EQ(collectors.size(), kFamilies.size());
    for (size_t i = 0; i < collectors.size(); ++i) {
      auto collected = CollectOnce(*collectors[i]);
      // No sample at all is allowed here, since a collector whose statistics could not be read
      // emits none; the callers check which families are there.
      EXPECT_LE(collected.samples.size(), 1u);
      for (const auto& [labels, value] : collected.samples) {
        EXPECT_EQ(labels, "");
        values[kFamilies[i]] = value;
      }
      if (lines != nullptr)
        lines->insert(lines->end(), collected.lines.begin(), collected.lines.end());
    }
    return values;
  }
};

TEST_F(ResolvedCollectorTest, EachFamilyEmitsItsMember) {
  const uint64_t big = (uint64_t{1} << 53) + 1;  // not a float: rounds to 2^53
  // The members are taken by position: cache size 12, hits 2^53 + 1, misses 7. The hits come out
  // as 9007199254740992 once held in a double. The zero for bogus answers must still give a
  // sample, as a zero is not a missing value.
  Serve(Resolver({{"(ttt)", {12, big, 7}}}, {{"(tt)", {1, 4000}}}, {{"(tttt)", {5, 6, 0, 8}}}));
  std::vector<std::string> lines;
  EXPECT_EQ(CollectAll(&lines), (std::map<std::string, double>{
                                    {"systemd_resolved_current_transactions", 1},
                                    {"systemd_resolved_transactions_total", 4000},
                                    {"systemd_resolved_current_cache_size", 12},
                                    {"systemd_resolved_cache_hits_total", 9007199254740992.0},
                                    {"systemd_resolved_cache_misses_total", 7},
                                    {"systemd_resolved_dnssec_secure_total", 5},
                                    {"systemd_resolved_dnssec_insecure_total", 6},
                                    {"systemd_resolved_dnssec_bogus_total", 0},
                                    {"systemd_resolved_dnssec_indeterminate_total", 8},
                                }));
  EXPECT_TRUE(lines.empty());
  // Every collector reads all three statistics, in order, whichever family it serves.
  std::vector<std::string> one;
  for (const char* s : {"CacheStatistics", "TransactionStatistics", "DNSSECStatistics"}) {
    one.push_back(std::string("Get /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager ") +
                  s);
  }
  std::vector<std::string> expected;
  // Nine collectors with three reads each make 27 calls, so nothing read by one collector is
  // reused by the next.
  for (size_t i = 0; i < kFamilies.size(); ++i)
    expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(fake_->Calls(), expected);
}

struct FailureCase {
  const char* title;
  json scenario;
  std::string line_prefix;               // every collector prints one such line
  std::vector<std::string> still_there;  // families emitted anyway
};

// The reads go cache, transactions, DNSSEC, and the first failure ends the collection with one
// line. What was read before it is still emitted: a failure of the transactions leaves the three
// cache families, one of DNSSEC leaves those and the two transaction families, and one of the
// cache leaves nothing. A value of an unexpected type counts as a failed read.
TEST_F(ResolvedCollectorTest, FailuresPrintOneLinePerCollectorAndKeepWhatWasRead) {
  const json cache = {{"(ttt)", {1, 2, 3}}};
  const json transactions = {{"(tt)", {4, 5}}};
  const FailureCase cases[] = {
      {"resolver not on the bus",
       {{"names", {"org.example.Other"}}},
       "Error getting cache statistics: The name org.freedesktop.resolve1 was not provided by any "
       ".service files",
       {}},
      {"cache statistics fail",
       Resolver(kFailed, transactions, {{"(tttt)", {1, 2, 3, 4}}}),
       "Error getting cache statistics: statistics unavailable",
       {}},
      {"transaction statistics fail",
       Resolver(cache, kFailed, {{"(tttt)", {1, 2, 3, 4}}}),
       "Error getting transaction statistics: statistics unavailable",
       {"systemd_resolved_current_cache_size", "systemd_resolved_cache_hits_total",
        "systemd_resolved_cache_misses_total"}},
      {"DNSSEC statistics missing",
       Resolver(cache, transactions, nullptr),
       "Error getting DNSSEC statistics: Unknown property or interface.",
       {"systemd_resolved_current_transactions", "systemd_resolved_transactions_total",
        "systemd_resolved_current_cache_size", "systemd_resolved_cache_hits_total",
        "systemd_resolved_cache_misses_total"}},
      {"statistics of another shape",
       Resolver({{"(tx)", {1, -2}}}, transactions, nullptr),
       "Error getting cache statistics: unexpected value of type (tx) for "
       "org.freedesktop.resolve1.Manager.CacheStatistics",
       {}},
      {"a plain number instead of a structure",
       Resolver(cache, {{"t", 4}}, nullptr),
       "Error getting transaction statistics: unexpected value of type t for "
       "org.freedesktop.resolve1.Manager.TransactionStatistics",
       {"systemd_resolved_current_cache_size", "systemd_resolved_cache_hits_total",
        "systemd_resolved_cache_misses_total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Serve(c.scenario);
    std::vector<std::string> lines;
    auto values = CollectAll(&lines);
    // The comparison is of whole lines, so extra text after the expected words fails it too.
    EXPECT_EQ(lines, std::vector<std::string>(kFamilies.size(), c.line_prefix));
    std::vector<std::string> emitted;
    for (const auto& [family, value] : values) emitted.push_back(family);
    std::vector<std::string> expected = c.still_there;
    // The emitted names come out of a map and are therefore sorted, while the table lists them in
    // family order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(emitted, expected);
  }
}

TEST_F(ResolvedCollectorTest, ShortStructureLeavesOutOnlyTheMissingMember) {
  // The cache structure has two members instead of three: 10 is the size and 20 the hits, and
  // nothing stands at the position of the misses. Unlike a wrong member type this is no error, so
  // no line is printed and the other eight families stay.
  Serve(Resolver({{"(tt)", {10, 20}}}, {{"(tt)", {1, 2}}}, {{"(tttt)", {1, 2, 3, 4}}}));
  std::vector<std::string> lines;
  auto values = CollectAll(&lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(values.count("systemd_resolved_cache_misses_total"), 0u);
  EXPECT_EQ(values.at("systemd_resolved_current_cache_size"), 10);
  EXPECT_EQ(values.at("systemd_resolved_cache_hits_total"), 20);
  EXPECT_EQ(values.size(), kFamilies.size() - 1);
}

TEST_F(ResolvedCollectorTest, NoSystemBusPrintsTheConnectionLine) {
  // The socket path lies in the test bus's directory but nothing listens there, so each
  // collector's own attempt to connect fails with "No such file or directory".
  test::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus_.dir() + "/no-bus");
  std::vector<std::string> lines;
  EXPECT_TRUE(CollectAll(&lines).empty());
  EXPECT_EQ(lines, std::vector<std::string>(kFamilies.size(),
                                            "Error connecting to system bus: connect unix:path=" +
                                                bus_.dir() + "/no-bus: No such file or directory"));
}

// Calls to one peer since the start, however they ended.
double CallsTo(std::string_view peer) {
  // A new DbusCallMetrics reports counts kept for the whole process, including those of earlier
  // tests. Callers must take a reading before and after and compare the two.
  metrics::testing::RecordingSink sink;
  DbusCallMetrics().Collect(sink);
  double total = 0;
  for (const auto& sample : sink.samples) {
    if (sample.label_values[0] == peer) total += sample.value;
  }
  return total;
}

// A gather whose deadline has passed before the resolver collectors run.
class LateSink : public metrics::testing::RecordingSink {
 public:
  // Computed anew on each call, so the deadline is a second gone no matter when a collector asks
  // for it.
  Clock::time_point Deadline() const override { return Clock::now() - std::chrono::seconds(1); }
};

// With "resolved: auto" the bus itself is asked first: resolved is read when it runs or the bus
// can start it, and otherwise not called at all, without a line.
TEST(ResolvedAutoTest, ReadsOnlyAResolverTheBusHasOrCanStart) {
  const json statistics =
      Resolver({{"(ttt)", {12, 3, 7}}}, {{"(tt)", {1, 4000}}}, {{"(tttt)", {5, 6, 0, 8}}});
  enum class Resolved { kAbsent, kRunning, kActivatable };
  struct Case {
    const char* title;
    Resolved resolved;
    bool late = false;
    size_t families;
    std::string line{};  // printed by every collector
  };
  const Case cases[] = {
      {"no resolver", Resolved::kAbsent, false, 0},
      {"resolver running", Resolved::kRunning, false, kFamilies.size()},
      {"resolver started by the bus", Resolved::kActivatable, false, kFamilies.size()},
      // No connection is made past the deadline, so the bus is not asked either.
      {"past the deadline", Resolved::kRunning, true, 0,
       "Error connecting to system bus: scrape deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir files;
    const std::string scenario = files.path() + "/resolved.json";
    const std::string call_log = files.path() + "/resolved.calls";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a bus can start the fake that reads it.
    std::ofstream(scenario) << statistics.dump();
    std::vector<test::ActivatableService> activatable;
    // Here the test starts no resolver itself; the bus gets the command line to launch one on
    // demand. With kAbsent neither this nor the branch below applies, so the name has no owner and
    // no way to get one.
    if (c.resolved == Resolved::kActivatable) {
      activatable.push_back(
          {"org.freedesktop.resolve1", {test::FakeBusServicePath(), scenario, call_log}});
    }
    test::TestBus bus(activatable);
    ASSERT_TRUE(bus.ok()) << bus.error();
    // Declared after the bus so that it is destroyed first, while the bus is still there.
    std::unique_ptr<test::FakeService> running;
    if (c.resolved == Resolved::kRunning) {
      running = std::make_unique<test::FakeService>(statistics, files.path());
      ASSERT_TRUE(running->ok()) << running->error();
    }

    metrics::Registry registry;
    RegisterResolvedCollectors(registry, {.only_when_present = true});
    const double calls_before = CallsTo("resolved");
    const double manager_calls_before = CallsTo("systemd");
    metrics::testing::RecordingSink on_time;
    LateSink late;
    metrics::testing::RecordingSink& sink = c.late ? late : on_time;
    ::testing::internal::CaptureStdout();
    for (const auto& collector : registry.GetMetrics()) collector->Collect(sink);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(sink.samples.size(), c.families);
    // A resolver that is used gets 27 calls, three from each of nine collectors. Checking for its
    // presence must not show up under this peer, or the difference would be larger, and would not
    // be 0 when it is absent.
    EXPECT_EQ(CallsTo("resolved") - calls_before, c.families == 0 ? 0 : 3 * kFamilies.size());
    // Asking the bus daemon is no load on PID 1: the manager's count stays.
    EXPECT_EQ(CallsTo("systemd"), manager_calls_before);
    std::string lines;
    // The test for an empty line keeps the loop from building nine bare newlines for cases that
    // must print nothing.
    for (size_t i = 0; !c.line.empty() && i < kFamilies.size(); ++i) lines += c.line + "\n";
    EXPECT_EQ(out, lines);
  }
}

TEST(ResolvedCollector, ANameNotInTheTableOrALabelIsARegistrationError) {
  // The name differs from a real family only by "hit" for "hits", which shows that names must
  // match exactly. The second call has a valid name and fails on its label alone.
  auto unknown = NewResolvedCollector("systemd_resolved_cache_hit_total", "x", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "no resolver family is named systemd_resolved_cache_hit_total");
  auto labelled = NewResolvedCollector("systemd_resolved_cache_hits_total", "x", {"name"});
  ASSERT_FALSE(labelled.ok());
  EXPECT_EQ(labelled.error().text,
            "resolver family systemd_resolved_cache_hits_total has no labels");
}

}  // namespace
}  // namespace unitscope::systemd
