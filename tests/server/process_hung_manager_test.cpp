// The exporter binary against a manager that never answers: scrapes are turned away in time and
// threads and descriptors stay bounded.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/process_fixture.h"
#include "support/fake_service.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"
#include "support/test_bus.h"
#include "support/text.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

size_t Entries(const std::string& directory) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator(directory, error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// A manager that takes calls and never answers. The gathers that run hang on it; every later
// scrape waits at most its own scrape timeout and is turned away, and however many come, the
// process's threads and descriptors stay where they were.
// The "scrape" settings reach the gathers and the bus: one gather and one waiting scrape, so a
// third is turned away at once; a short call timeout, so the gather on a hung manager
// ends after one short timeout per family instead of 25 s each.
TEST_F(ExporterProcessTest, ScrapeSettingsBoundGathersAndCalls) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService manager({{"hang_after", 0}, {"units", nlohmann::json::array()}}, bus.dir(),
                      /*log_calls=*/false);
  ASSERT_TRUE(manager.ok()) << manager.error();
  const std::string config = scratch_.path() + "/unitscope.yaml";
  std::ofstream(config) << "scrape:\n  dbus_call_timeout: 100ms\n  max_gathers: 1\n"
                           "  max_waiting: 1\n";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", config};
  launch.bus_address = bus.address();
  StartWith(exporter, launch);

  HttpClient gathering(kPort);
  ASSERT_TRUE(gathering.Send(RequestText("GET", "/metrics")));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (manager.CallCount() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << exporter.Stdout();
    std::this_thread::sleep_for(10ms);
  }
  // Two more scrapes, each willing to wait far longer than the gather takes: the one that finds
  // the waiting place taken is turned away, the other waits and is served. Which of the two the
  // server reads first is its own business.
  const std::string patient =
      RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 20"});
  HttpClient first(kPort);
  HttpClient second(kPort);
  ASSERT_TRUE(first.Send(patient));
  ASSERT_TRUE(second.Send(patient));
  const auto started = std::chrono::steady_clock::now();
  auto reply = gathering.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // 24 families at 25 s each would be ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  auto first_reply = first.Read();
  auto second_reply = second.Read();
  ASSERT_TRUE(first_reply);
  ASSERT_TRUE(second_reply);
  std::vector<int> statuses = {first_reply->status, second_reply->status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 503}));
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

// Every gather slot held by a scrape of a manager that answers nothing: the scrapes behind it
// cannot start their gathers by their deadlines, and each is answered 503 then, not 200 with
// nothing in it once the slot frees before their own timeouts.
TEST_F(ExporterProcessTest, AScrapeThatCannotGatherByItsDeadlineIsAnswered503) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService manager({{"hang_after", 0}, {"units", nlohmann::json::array()}}, bus.dir(),
                      /*log_calls=*/false);
  ASSERT_TRUE(manager.ok()) << manager.error();
  TempDir logs;
  const std::string config = scratch_.path() + "/unitscope.yaml";
  std::ofstream(config) << "log:\n  log_path: " << logs.path()
                        << "/unitscope.log\nscrape:\n  max_gathers: 1\n  timeout_offset: 2s\n";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", config};
  launch.bus_address = bus.address();
  StartWith(exporter, launch);

  // Holds the only slot until its deadline, 2 s from now.
  HttpClient gathering(kPort);
  ASSERT_TRUE(
      gathering.Send(RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 4"})));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (manager.CallCount() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << exporter.Stdout();
    std::this_thread::sleep_for(10ms);
  }
  // Their deadlines (1 s from now) come before the slot frees, their timeouts (3 s) after it.
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(kPort));
    ASSERT_TRUE(waiting.back()->Send(
        RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 3"})));
  }
  for (auto& client : waiting) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "exporter busy: earlier scrapes are still gathering\n");
  }
  auto held = gathering.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  // Only the scrape that held the slot asked the manager.
  EXPECT_EQ(manager.CallCount(), 1u);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  auto log = LogText(logs.path() + "/unitscope.log");
  ASSERT_TRUE(log);
  const std::string gave_up =
      "[WARNING] Scrape gave up after waiting 1000 ms for a gather to end\n";
  size_t warnings = 0;
  for (size_t at = log->find(gave_up); at != std::string::npos; at = log->find(gave_up, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 3u) << *log;
}

// With the default settings, a scrape of a manager that answers nothing comes back 200 by its
// deadline (Prometheus's timeout less 0.5 s), the cut family's line printed once.
TEST_F(ExporterProcessTest, ScrapeOfAHungManagerIsAnsweredByItsDeadline) {
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService manager({{"hang_after", 0}, {"units", nlohmann::json::array()}}, bus.dir(),
                      /*log_calls=*/false);
  ASSERT_TRUE(manager.ok()) << manager.error();
  ProcessRunner exporter;
  Launch launch;
  launch.bus_address = bus.address();
  StartWith(exporter, launch);
  HttpClient client(kPort);
  const auto started = std::chrono::steady_clock::now();
  auto reply =
      client.RoundTrip(RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 1"}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1s + 100ms);
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  const std::string cut = "scrape deadline exceeded\n";
  const std::string out = exporter.Stdout();
  size_t cuts = 0;
  for (size_t at = out.find(cut); at != std::string::npos; at = out.find(cut, at + 1)) ++cuts;
  EXPECT_LE(cuts, 1u) << out;
}

TEST_F(ExporterProcessTest, HungManagerLeavesThreadsAndDescriptorsBounded) {
  constexpr size_t kScrapes = 100;
  constexpr size_t kGathers = 4;
  TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeService manager({{"hang_after", 0}, {"units", nlohmann::json::array()}}, bus.dir(),
                      /*log_calls=*/false);
  ASSERT_TRUE(manager.ok()) << manager.error();
  ProcessRunner exporter;
  Launch launch;
  launch.bus_address = bus.address();
  StartWith(exporter, launch);
  const std::string proc = "/proc/" + std::to_string(exporter.pid());
  const size_t threads_before = Entries(proc + "/task");
  const size_t fds_before = Entries(proc + "/fd");

  // The first scrapes take every gather; each hangs at its first call to the manager.
  std::vector<std::unique_ptr<HttpClient>> stuck;
  for (size_t i = 0; i < kGathers; ++i) {
    stuck.push_back(std::make_unique<HttpClient>(kPort));
    ASSERT_TRUE(stuck.back()->Send(RequestText("GET", "/metrics")));
  }
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (manager.CallCount() < kGathers) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  const size_t threads_stuck = Entries(proc + "/task");
  const size_t fds_stuck = Entries(proc + "/fd");

  // The rest all at once: some wait their timeout, those beyond the waiting bound not at all.
  std::vector<std::unique_ptr<HttpClient>> later;
  for (size_t i = kGathers; i < kScrapes; ++i) {
    later.push_back(std::make_unique<HttpClient>(kPort));
    ASSERT_TRUE(later.back()->Send(
        RequestText("GET", "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 0.5"})));
  }
  size_t most_threads = 0;
  size_t most_fds = 0;
  for (int i = 0; i < 20; ++i) {
    most_threads = std::max(most_threads, Entries(proc + "/task"));
    most_fds = std::max(most_fds, Entries(proc + "/fd"));
    std::this_thread::sleep_for(20ms);
  }
  size_t busy = 0;
  for (auto& client : later) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    busy += reply->status == 503 ? 1 : 0;
    EXPECT_EQ(reply->body, "exporter busy: earlier scrapes are still gathering\n");
  }
  EXPECT_EQ(busy, kScrapes - kGathers);
  later.clear();
  // The hung gathers are still waiting on the manager: nothing more reached it.
  EXPECT_EQ(manager.CallCount(), kGathers);

  const size_t threads_after = Entries(proc + "/task");
  // The server closes its side once it reads the clients' close.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (Entries(proc + "/fd") > fds_stuck && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t fds_after = Entries(proc + "/fd");
  std::printf(
      "threads: %zu idle, %zu with the gathers hung, %zu at most, %zu after; "
      "descriptors: %zu, %zu, %zu, %zu\n",
      threads_before, threads_stuck, most_threads, threads_after, fds_before, fds_stuck, most_fds,
      fds_after);
  // The hung gathers hold the pool's threads, started up front, and their bus connections; no
  // scrape starts a thread, and the scrapes turned away cost a descriptor only while their
  // connection is open.
  EXPECT_EQ(threads_stuck, threads_before);
  EXPECT_EQ(most_threads, threads_stuck);
  EXPECT_EQ(threads_after, threads_stuck);
  EXPECT_LE(fds_stuck, fds_before + 2 * kGathers + 2);
  EXPECT_LE(most_fds, fds_stuck + kScrapes);
  EXPECT_LE(fds_after, fds_stuck);

  // Stopping does not wait for the hung gathers.
  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
  auto log = DefaultLog(exporter);
  if (!log) GTEST_SKIP() << "the log file is the machine's /var/log (not root)";
  // Each scrape turned away is a warning, within the budget of the lines clients cause: the 96
  // refusals write the first 20 (a few more if the run took seconds), never all of them.
  const size_t warned = Count(*log, "[WARNING] Scrape refused: 64 scrapes already wait") +
                        Count(*log, "[WARNING] Scrape gave up after waiting 500 ms");
  EXPECT_GE(warned, 20u) << *log;
  EXPECT_LT(warned, 30u) << *log;
}

}  // namespace
}  // namespace unitscope::test
