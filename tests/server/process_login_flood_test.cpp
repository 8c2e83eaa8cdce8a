// The real exporter with users, under a flood of wrong passwords from many loopback addresses:
// a scraper's first login from another address is still answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <crypt.h>
#include <gtest/gtest.h>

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
#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/server_http_client.h"

namespace unitscope::test {
namespace {

using namespace std::chrono_literals;

// bcrypt at the cost people use: the flood has to keep the bcrypt threads busy.
std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt);
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, data.get());
}

// A keep-alive client from a loopback address of its choice, looping one request until told to
// stop; it connects again when the server closes.
class Flooder {
 public:
  Flooder(std::string source, std::string request, const std::atomic<bool>& stop)
      : source_(std::move(source)), request_(std::move(request)), stop_(stop) {}

  void Run() {
    while (!stop_) {
      if (fd_.get() < 0 && !Connect()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!Exchange()) fd_.reset();
    }
  }
  long answers() const { return answers_; }

 private:
  bool Connect() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    timeval timeout{1, 0};  // so that a stop is seen while an answer is awaited
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_.c_str(), &address.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    address.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    fd_ = std::move(fd);
    buffered_.clear();
    return true;
  }

  // One request and its whole answer (framed by Content-Length).
  bool Exchange() {
    if (::send(fd_.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return false;
    }
    for (;;) {
      size_t head = buffered_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        size_t field = buffered_.find("Content-Length: ");
        if (field != std::string::npos && field < head) {
          length = std::stoul(buffered_.substr(field + 16));
        }
        if (buffered_.size() >= head + 4 + length) {
          buffered_.erase(0, head + 4 + length);
          ++answers_;
          return true;
        }
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  const std::string source_;
  const std::string request_;
  const std::atomic<bool>& stop_;
  Fd fd_;
  std::string buffered_;
  long answers_ = 0;
};

// 300 clients, three on each of 127.0.0.2 to 127.0.0.101, send wrong passwords as fast as they
// are answered; a scraper on 127.0.0.1 then logs in for the first time. The flood lasts until it
// is answered, 30 s at most (the client's read timeout).
TEST_F(ExporterProcessTest, AFirstLoginIsAnsweredDuringAFloodOfWrongPasswords) {
  constexpr int kAddresses = 100;
  constexpr int kPerAddress = 3;
  const std::string web = scratch_.path() + "/web.yml";
  std::ofstream(web) << "basic_auth_users:\n  prometheus: " << Bcrypt("scrape") << "\n";
  const std::string config = scratch_.path() + "/unitscope.yml";
  std::ofstream(config) << "log:\n  log_path: " << scratch_.path()
                        << "/unitscope.log\nweb_config_file: " << web << "\n";
  ProcessRunner exporter;
  Launch launch;
  launch.args = {"-c", config};
  StartWith(exporter, launch);

  const std::string wrong =
      RequestText("GET", "/healthz", {"Authorization: Basic cHJvbWV0aGV1czp3cm9uZw=="});
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Flooder>> flooders;
  std::vector<std::thread> threads;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kPerAddress; ++i) {
      flooders.push_back(
          std::make_unique<Flooder>("127.0.0." + std::to_string(address + 2), wrong, stop));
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

}  // namespace
}  // namespace unitscope::test
