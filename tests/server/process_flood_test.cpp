// The real exporter with users, under floods from many loopback addresses: of wrong passwords, a
// scraper's first login from another address is still answered; of large headers, the process
// stays within its memory bound and gives the memory back.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/process_fixture.h"
#include "support/bcrypt_hash.h"
#include "support/child_process.h"
#include "support/flood_client.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// The exporter with one user, prometheus:scrape, whose hash takes bcrypt at the cost people use:
// a flood of logins has to keep the bcrypt threads busy.
class FloodTest : public ExporterProcessTest {
 protected:
  void StartWithUser(ProcessRunner& exporter) {
    const std::string web = scratch_.path() + "/web.yml";
    std::ofstream(web) << "basic_auth_users:\n  prometheus: " << Bcrypt("scrape", 10) << "\n";
    const std::string config = scratch_.path() + "/unitscope.yml";
    std::ofstream(config) << "log:\n  log_path: " << scratch_.path()
                          << "/unitscope.log\nweb_config_file: " << web << "\n";
    Launch launch;
    launch.args = {"-c", config};
    StartWith(exporter, launch);
  }
};

// 300 clients, three on each of 127.0.0.2 to 127.0.0.101, send wrong passwords as fast as they
// are answered; a scraper on 127.0.0.1 then logs in for the first time. The flood lasts until it
// is answered, 30 s at most (the client's read timeout).
TEST_F(FloodTest, AFirstLoginIsAnsweredDuringAFloodOfWrongPasswords) {
  constexpr int kAddresses = 100;
  constexpr int kPerAddress = 3;
  ProcessRunner exporter;
  StartWithUser(exporter);

  const std::string wrong =
      RequestText("GET", "/healthz", {"Authorization: Basic cHJvbWV0aGV1czp3cm9uZw=="});
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<FloodClient>> flooders;
  std::vector<std::thread> threads;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kPerAddress; ++i) {
      flooders.push_back(std::make_unique<FloodClient>("127.0.0." + std::to_string(address + 2),
                                                       kPort, wrong, stop));
    }
  }
  for (auto& flooder : flooders) threads.emplace_back([&flooder] { flooder->Run(); });
  // Under way: the bcrypt threads have had time to fill with the flood's logins.
  std::this_thread::sleep_for(3s);

  HttpClient scraper(kPort);
  ASSERT_TRUE(scraper.ok()) << scraper.error();
  const auto sent = std::chrono::steady_clock::now();
  auto reply = scraper.RoundTrip(
      RequestText("GET", "/healthz", {"Authorization: Basic cHJvbWV0aGV1czpzY3JhcGU="}));
  const auto took = std::chrono::steady_clock::now() - sent;
  stop = true;
  for (auto& thread : threads) thread.join();

  long answers = 0;
  for (auto& flooder : flooders) answers += flooder->answers();
  const double seconds = std::chrono::duration<double>(took).count();
  std::printf(
      "first login under a flood of %d clients on %d addresses: %.3f s (%ld flood answers)\n",
      kAddresses * kPerAddress, kAddresses, seconds, answers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Generous: the figure is in the output; the point is an answer, not a 503.
  EXPECT_LT(took, 10s);
  EXPECT_GT(answers, 0);

  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

// What the kernel counts as resident for the process, in bytes; 0 once it is gone.
size_t Resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// 300 clients on 100 addresses send wrong passwords with 1 MB of header fields each, as fast as
// they are answered, for 8 s: resident memory stays under 256 MB, a scraper is still answered,
// and within a minute after the flood the process is back within 10 MB of where it began.
TEST_F(FloodTest, AFloodOfLargeHeadersStaysWithinItsMemoryAndGivesItBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine, out of the bound";
#endif
  constexpr int kAddresses = 100;
  constexpr int kPerAddress = 3;
  constexpr size_t kBound = 256u << 20;
  ProcessRunner exporter;
  StartWithUser(exporter);
  const std::string login = "Authorization: Basic cHJvbWV0aGV1czpzY3JhcGU=";
  auto healthy = Fetch(kPort, "GET", "/healthz", {login});
  ASSERT_TRUE(healthy);
  ASSERT_EQ(healthy->status, 200);
  const size_t idle = Resident(exporter.pid());

  std::vector<std::string> pad(122, "X-Pad: " + std::string(8192, 'p'));
  pad.push_back("Authorization: Basic cHJvbWV0aGV1czp3cm9uZw==");
  const std::string large = RequestText("GET", "/healthz", pad);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<FloodClient>> flooders;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kPerAddress; ++i) {
      flooders.push_back(std::make_unique<FloodClient>("127.0.0." + std::to_string(address + 2),
                                                       kPort, large, stop));
    }
  }
  std::vector<std::thread> threads;
  for (auto& flooder : flooders) threads.emplace_back([&flooder] { flooder->Run(); });
  size_t peak = 0;
  std::optional<HttpReply> scrape;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 8s) {
    peak = std::max(peak, Resident(exporter.pid()));
    if (!scrape && std::chrono::steady_clock::now() - start > 3s) {
      scrape = Fetch(kPort, "GET", "/healthz", {login});
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  long answers = 0;
  long refused = 0;
  for (auto& flooder : flooders) {
    answers += flooder->answers();
    refused += flooder->answers_of_class(5);
  }
  size_t after = Resident(exporter.pid());
  const auto flood_end = std::chrono::steady_clock::now();
  while (after > idle + (10u << 20) && std::chrono::steady_clock::now() - flood_end < 60s) {
    std::this_thread::sleep_for(500ms);
    after = Resident(exporter.pid());
  }
  std::printf(
      "large-header flood, %d clients: resident %.1f MB idle, %.1f MB peak, %.1f MB %.0f s after "
      "(%ld answers, %ld of them 503)\n",
      kAddresses * kPerAddress, idle / 1e6, peak / 1e6, after / 1e6,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_end).count(), answers,
      refused);
  EXPECT_LT(peak, kBound);
  EXPECT_GT(answers, 0);
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_LE(after, idle + (10u << 20));

  exporter.Signal(SIGTERM);
  EXPECT_EQ(ExitText(Ended(exporter)), "exit 0");
}

}  // namespace
}  // namespace unitscope::test
