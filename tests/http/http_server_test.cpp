#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoints/metrics_handler.h"
#include "http/listen_address.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/prometheus_registry.h"
#include "metrics/sample.h"
#include "support/child_process.h"
#include "support/server_http_client.h"
#include "support/shipped_limits.h"

namespace unitscope::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::RequestText;

// A collector that holds every scrape until released, and tells when one is waiting.
class GateCollector : public metrics::Collector {
 public:
  void Describe(metrics::DescSink&) override {}
  void Collect(metrics::SampleSink& sink) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    lock.unlock();
    static const auto desc = *metrics::NewDesc("gate_open", "Scrapes let through.", {});
    sink.Emit(*metrics::NewConstSample(*desc, metrics::Kind::kGauge, {}, 1));
  }
  void AwaitWaiting(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

Handler Text(std::string body) {
  return [body](const HttpRequest&, const ResponseWriter& writer) {
    HttpResponse response;
    response.Set("Content-Type", "text/plain");
    response.body = body;
    writer.Send(response);
  };
}

// A server on an ephemeral port: "/healthz" answers at once, "/metrics" waits for the gate.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServer::Options options = test::ShippedHttpOptions(),
             const std::function<void(Router&)>& more_routes = nullptr) {
    auto registry = std::make_shared<metrics::PrometheusRegistry>();
    ASSERT_TRUE(registry->Register(gate_).ok());
    auto router = std::make_shared<Router>();
    if (more_routes) more_routes(*router);
    auto metrics = std::make_shared<endpoints::MetricsHandler>(registry, test::ShippedLimits());
    ASSERT_TRUE(
        router
            ->Handle("/metrics", [metrics](const HttpRequest& r,
                                           const ResponseWriter& w) { metrics->ServeHTTP(r, w); })
            .ok());
    ASSERT_TRUE(router->Handle("/healthz", Text("healthy")).ok());
    server_ = std::make_unique<HttpServer>(
        "127.0.0.1:0",
        [router](const HttpRequest& r, const ResponseWriter& w) { router->ServeHTTP(r, w); },
        options);
    ASSERT_TRUE(server_->Listen().ok());
    port_ = server_->Port();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    gate_->Open();
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 30s).ok());
      EXPECT_TRUE(HttpServer::IsServerClosed(serving_.get()));
    }
  }

  std::shared_ptr<GateCollector> gate_ = std::make_shared<GateCollector>();
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
  uint16_t port_ = 0;
};

TEST_F(HttpServerTest, KeepsConnectionAliveWithDateAndLength) {
  Start();
  HttpClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  for (int i = 0; i < 3; ++i) {
    auto reply = client.RoundTrip(RequestText("GET", "/healthz"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "healthy");
    EXPECT_EQ(reply->Header("Content-Length"), "7");
    ASSERT_TRUE(reply->Header("Date"));
    EXPECT_TRUE(reply->Header("Date")->ends_with(" GMT"));
    EXPECT_EQ(reply->Header("Connection"), std::nullopt);
  }
}

TEST_F(HttpServerTest, HeadSendsHeadersOnly) {
  Start();
  HttpClient client(port_);
  auto head = client.RoundTrip(RequestText("HEAD", "/healthz"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "7");
  // No body bytes were sent: the next answer on the connection starts right away.
  auto get = client.RoundTrip(RequestText("GET", "/healthz"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "healthy");
}

TEST_F(HttpServerTest, PipelinedRequestsAndIgnoredBodies) {
  Start();
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("POST", "/healthz", {"Content-Length: 5"}) + "hello" +
                          "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n0\r\n\r\n" +
                          RequestText("GET", "/missing")));
  for (int expected : {200, 200, 404}) {
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, expected);
  }
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  Start();
  struct Case {
    const char* request;
    int status;
    const char* body;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET /healthz HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400, "400 Bad Request"},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, "400 Bad Request"},
      {"GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "505 HTTP Version Not Supported"},
  };
  for (const Case& c : cases) {
    HttpClient client(port_);
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer()) << c.request;
  }
  // The server is unharmed.
  auto reply = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpServerTest, OversizedHeaderOrBodyIsRefused) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.header_bytes = 1024;
  options.limits.body_bytes = 16;
  Start(options);
  struct Case {
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {RequestText("GET", "/healthz", {"X-Big: " + std::string(2048, 'a')}), 431,
       "431 Request Header Fields Too Large"},
      // Within the byte limit, but thousands of tiny fields would hold many times as much.
      {RequestText("GET", "/healthz", std::vector<std::string>(100, "a: b")), 431,
       "431 Request Header Fields Too Large"},
      {RequestText("GET", "/healthz",
                   std::vector<std::string>(3, "X-Pad: " + std::string(250, 'p'))),
       200, "healthy"},
      {RequestText("POST", "/healthz", {"Content-Length: 17"}) + std::string(17, 'b'), 413,
       "413 Request Entity Too Large"},
      {RequestText("POST", "/healthz", {"Content-Length: 16"}) + std::string(16, 'b'), 200,
       "healthy"},
  };
  for (const Case& c : cases) {
    HttpClient client(port_);
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

// Each of these once ended the process (an exception out of Beast on an I/O thread) or was
// answered wrongly; now each gets an answer and the server serves on.
TEST_F(HttpServerTest, HostileRequestsAreAnsweredAndTheServerGoesOn) {
  Start();
  const std::string percent_ff = [] {
    std::string path;
    for (int i = 0; i < 22000; ++i) path += "%FF";
    return path;
  }();
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"value of 65530 bytes", RequestText("GET", "/healthz", {"X-A: " + std::string(65530, 'a')}),
       200},
      {"value of 70000 bytes", RequestText("GET", "/healthz", {"X-A: " + std::string(70000, 'a')}),
       431},
      {"name of 70000 bytes", RequestText("GET", "/healthz", {std::string(70000, 'n') + ": 1"}),
       431},
      {"value of 1 MiB", RequestText("GET", "/healthz", {"X-A: " + std::string(1 << 20, 'a')}),
       431},
      {"redirect with a long query", RequestText("GET", "//healthz?q=" + std::string(70000, 'b')),
       414},
      {"redirect of a path that grows when escaped",
       RequestText("GET", "/" + percent_ff + "/../" + percent_ff), 414},
      {"redirect of raw high bytes", RequestText("GET", "/" + std::string(22000, '\xff') + "//x"),
       414},
      {"asterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF", "GET /healthz HTTP/1.1\nHost: x\n\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    auto health = test::Fetch(port_, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

TEST_F(HttpServerTest, AsteriskIsRefusedButOptionsAsteriskIsAnswered) {
  Start();
  HttpClient get(port_);
  auto reply = get.RoundTrip("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(get.ClosedByPeer());

  HttpClient options(port_);
  reply = options.RoundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Connection"), std::nullopt);
}

TEST_F(HttpServerTest, HandlerFaultsAreAnsweredAndTheServerGoesOn) {
  auto pool = std::make_shared<WorkerPool>(1);
  Start(test::ShippedHttpOptions(), [pool](Router& router) {
    ASSERT_TRUE(router
                    .Handle("/throws",
                            [](const HttpRequest&, const ResponseWriter&) {
                              throw std::runtime_error("handler bug");
                            })
                    .ok());
    ASSERT_TRUE(
        router.Handle("/throws-int", [](const HttpRequest&, const ResponseWriter&) { throw 42; })
            .ok());
    // Fails later, on a worker thread, without answering.
    ASSERT_TRUE(
        router
            .Handle("/worker-throws",
                    [pool](const HttpRequest&, const ResponseWriter& writer) {
                      ASSERT_TRUE(
                          pool->Submit([writer] { throw std::runtime_error("job bug"); }).ok());
                    })
            .ok());
    ASSERT_TRUE(
        router.Handle("/never-answers", [](const HttpRequest&, const ResponseWriter&) {}).ok());
  });
  for (const char* path : {"/throws", "/throws-int", "/worker-throws", "/never-answers"}) {
    SCOPED_TRACE(path);
    HttpClient client(port_);
    for (int i = 0; i < 2; ++i) {
      auto reply = client.RoundTrip(RequestText("GET", path));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 500);
      EXPECT_EQ(reply->body, "Internal Server Error\n");
    }
  }
  auto health = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  Start();
  HttpClient client(port_);
  auto interim = client.RoundTrip(
      RequestText("POST", "/healthz", {"Expect: 100-continue", "Content-Length: 5"}));
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  auto reply = client.RoundTrip("hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "healthy");
}

TEST_F(HttpServerTest, BodyThatNeverArrivesIsCutOff) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.body_timeout = 200ms;
  Start(options);
  for (const char* sent : {"", "abc"}) {
    HttpClient client(port_);
    auto reply = client.RoundTrip(RequestText("POST", "/healthz", {"Content-Length: 10"}) + sent);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->body, "408 Request Timeout");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // The limit is on the body, not on the time between requests.
  HttpClient slow(port_);
  ASSERT_TRUE(slow.RoundTrip(RequestText("GET", "/healthz")));
  std::this_thread::sleep_for(400ms);
  auto reply = slow.RoundTrip(RequestText("POST", "/healthz", {"Content-Length: 2"}) + "hi");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  Start();
  HttpClient keep(port_);
  auto reply = keep.RoundTrip("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Connection"), "keep-alive");
  ASSERT_TRUE(keep.RoundTrip("GET /healthz HTTP/1.0\r\n\r\n"));

  HttpClient once(port_);
  reply = once.RoundTrip("GET /healthz HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(once.ClosedByPeer());
}

TEST_F(HttpServerTest, SlowScrapeDoesNotHoldOtherRequests) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.io_threads = 1;
  Start(options);
  HttpClient scraper(port_);
  ASSERT_TRUE(scraper.Send(RequestText("GET", "/metrics")));
  gate_->AwaitWaiting(1);

  // A second scrape starts too: scrapes do not queue behind each other.
  HttpClient second(port_);
  ASSERT_TRUE(second.Send(RequestText("GET", "/metrics")));
  gate_->AwaitWaiting(2);

  auto health = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  gate_->Open();
  for (HttpClient* client : {&scraper, &second}) {
    auto scraped = client->Read();
    ASSERT_TRUE(scraped);
    EXPECT_EQ(scraped->status, 200);
    EXPECT_NE(scraped->body.find("gate_open 1"), std::string::npos);
  }
}

TEST_F(HttpServerTest, ShutdownClosesIdleAndFinishesBusyConnections) {
  Start();
  HttpClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip(RequestText("GET", "/healthz")));
  HttpClient busy(port_);
  ASSERT_TRUE(busy.Send(RequestText("GET", "/metrics")));
  gate_->AwaitWaiting(1);

  auto shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(std::chrono::steady_clock::now() + 60s);
  });
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(HttpServer::IsServerClosed(serving_.get()));

  gate_->Open();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_TRUE(shutdown.get().ok());
  server_.reset();
}

TEST_F(HttpServerTest, ShutdownGivesUpAtTheDeadline) {
  Start();
  HttpClient busy(port_);
  ASSERT_TRUE(busy.Send(RequestText("GET", "/metrics")));
  gate_->AwaitWaiting(1);
  Status stopped = server_->Shutdown(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text, "context deadline exceeded");
  EXPECT_TRUE(HttpServer::IsServerClosed(serving_.get()));
  gate_->Open();
  server_.reset();
}

// A raw client for what HttpClient cannot do: send bit by bit and ask whether anything came.
class RawClient {
 public:
  // From the loopback address `from` (127.0.0.1 when empty), so that clients can differ in
  // address.
  explicit RawClient(uint16_t port, const std::string& from = "")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether something (bytes or the end) arrives within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd one{fd_.get(), POLLIN, 0};
    return ::poll(&one, 1, static_cast<int>(wait.count())) > 0;
  }
  // Reads until the end or an error; the number of bytes read.
  size_t ReadToEnd() { return ReadAll().size(); }
  std::string ReadAll() {
    std::string all;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
    }
  }
  // Ended by the peer, at once or after at most `wait`.
  bool Closed(std::chrono::milliseconds wait) {
    if (!Readable(wait)) return false;
    char byte;
    ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  test::Fd fd_;
  bool connected_ = false;
};

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Descriptors of this process back to `idle`, waiting up to a few seconds for closes in flight.
bool BackTo(size_t idle) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (OpenDescriptors() > idle) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Clients that send a byte now and then never finish their header: each is closed at the header
// limit, other clients are served meanwhile, and every descriptor is given back.
TEST_F(HttpServerTest, SlowHeadersAreCutAtTheHeaderLimit) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.read_header_timeout = 500ms;
  Start(options);
  const size_t idle = OpenDescriptors();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("GET /healthz HTTP/1.1\r\n"));
  }
  // A byte every 100 ms: progress, but no header.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(100ms);
    for (auto& client : slow) client->Send("X");
  }
  auto health = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (auto& client : slow) EXPECT_TRUE(client->Closed(5s));
  slow.clear();
  EXPECT_TRUE(BackTo(idle)) << OpenDescriptors() << " open, " << idle << " when idle";
}

// The header limit starts with a request's first byte: time spent idle before it is the idle
// limit's, which closes a keep-alive connection that sends nothing more.
TEST_F(HttpServerTest, IdleKeepAliveConnectionIsClosedAtTheIdleLimit) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.idle_timeout = 400ms;
  options.limits.read_header_timeout = 200ms;
  Start(options);
  HttpClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip(RequestText("GET", "/healthz")));
  HttpClient busy(port_);
  // Requests 300 ms apart: more than the header limit, less than the idle limit.
  for (int i = 0; i < 3; ++i) {
    auto reply = busy.RoundTrip(RequestText("GET", "/healthz"));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(busy.RoundTrip(RequestText("GET", "/healthz")));
}

// Each request on a keep-alive connection has deadlines of its own: a later one that is still
// being read when the first request's header limit, or the idle limit after its answer, comes
// round is not cut by them.
TEST_F(HttpServerTest, LaterRequestsAreNotCutByEarlierDeadlines) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.idle_timeout = 1s;
  options.limits.read_header_timeout = 1s;
  options.limits.body_timeout = 1s;
  Start(options);
  struct Case {
    const char* name;
    std::string begun;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"header", "GET /healthz HTTP/1.1\r\n", "Host: 127.0.0.1\r\n\r\n"},
      {"body", RequestText("POST", "/healthz", {"Content-Length: 2"}), "hi"},
  };
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(clients.back()->RoundTrip(RequestText("GET", "/healthz"))) << c.name;
  }
  // The second request begins halfway to the first one's deadlines and ends past them, well
  // within its own.
  std::this_thread::sleep_for(500ms);
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(clients[i]->Send(cases[i].begun));
  std::this_thread::sleep_for(700ms);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto reply = clients[i]->RoundTrip(cases[i].rest);
    ASSERT_TRUE(reply) << cases[i].name;
    EXPECT_EQ(reply->status, 200) << cases[i].name;
  }
}

// A shutdown closes a connection that has not sent a byte yet, and serves to the end (with
// "Connection: close") a request that has begun.
TEST_F(HttpServerTest, ShutdownClosesAFreshConnectionButFinishesABegunRequest) {
  Start();
  // Accepted before `begun` is, so its connection is open when the shutdown comes.
  RawClient fresh(port_);
  ASSERT_TRUE(fresh.connected());
  HttpClient begun(port_);
  // The second request's start arrives with the first, and is read before the first is answered.
  ASSERT_TRUE(begun.Send(RequestText("GET", "/healthz") + "GET /healthz HTTP/1.1\r\n"));
  ASSERT_TRUE(begun.Read());

  auto shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(std::chrono::steady_clock::now() + 60s);
  });
  EXPECT_TRUE(fresh.Closed(10s));
  EXPECT_TRUE(HttpServer::IsServerClosed(serving_.get()));

  auto reply = begun.RoundTrip("Host: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(begun.ClosedByPeer());
  EXPECT_TRUE(shutdown.get().ok());
  server_.reset();
}

// An answer the client never reads is cut once it makes no progress for the write limit.
TEST_F(HttpServerTest, ClientThatNeverReadsIsCutAtTheWriteLimit) {
  constexpr size_t kBody = 64 << 20;
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.write_timeout = 300ms;
  Start(options, [](Router& router) {
    ASSERT_TRUE(router.Handle("/big", Text(std::string(kBody, 'x'))).ok());
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/big")));
  // Counted from the answer's first bytes: building 64 MiB takes a while under a sanitizer, and
  // a client that began reading before the server wrote would keep the answer moving.
  ASSERT_TRUE(client.Readable(30s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(client.ReadToEnd(), kBody);
  // The server goes on.
  auto health = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// At the cap with every connection busy, accepting pauses: a new client waits in the backlog,
// unanswered, until an open connection has its answer (and so could make room), and is then
// served.
TEST_F(HttpServerTest, AcceptingPausesAtTheConnectionCapWhileAllAreBusy) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.max_connections = 3;
  Start(options);
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(busy.back()->Send(RequestText("GET", "/metrics")));
  }
  gate_->AwaitWaiting(1);
  // The other two requests read and handed over too, so that none could give way.
  std::this_thread::sleep_for(300ms);
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send(RequestText("GET", "/healthz", {"Connection: close"})));
  EXPECT_FALSE(waiting.Readable(500ms));
  gate_->Open();
  for (auto& client : busy) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  ASSERT_TRUE(waiting.Readable(10s));
  EXPECT_GT(waiting.ReadToEnd(), 0u);
}

// Half a header that keeps its rate up for a while (a kibibyte lasts 16 s at the floor).
std::string HalfHeader() {
  return "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(1024, 'p');
}

// Clients that take connections and never finish a request do not keep others out: at the cap a
// new client is answered at once, in place of the one that has waited longest; idle kept-alive
// connections go first; the rest stay open.
TEST_F(HttpServerTest, AtTheCapANewClientTakesThePlaceOfAnUnfinishedOne) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.max_connections = 8;
  options.limits.read_header_timeout = 30s;
  Start(options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 7; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send(HalfHeader()));
    std::this_thread::sleep_for(20ms);
  }
  // The newest of all, but idle: the first to go.
  HttpClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip(RequestText("GET", "/healthz")));
  // The client may read the answer before the server has seen its write end and turned idle.
  std::this_thread::sleep_for(200ms);

  // A newcomer is answered well before the header limit of 30 s, and closes after its answer.
  auto newcomer = [&] {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(RequestText("GET", "/healthz", {"Connection: close"})));
    ASSERT_TRUE(client.Readable(5s));
    EXPECT_GT(client.ReadToEnd(), 0u);
  };
  newcomer();
  EXPECT_TRUE(idle.ClosedByPeer());
  for (auto& client : slow) EXPECT_FALSE(client->Readable(0ms));

  // At the cap again, with unfinished connections only: the oldest makes room.
  slow.push_back(std::make_unique<RawClient>(port_));
  ASSERT_TRUE(slow.back()->Send(HalfHeader()));
  std::this_thread::sleep_for(50ms);
  newcomer();
  EXPECT_TRUE(slow[0]->Closed(5s));
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(slow[i]->Readable(0ms)) << i;
}

// A connection with a request under way is never closed to make room, whatever its age.
TEST_F(HttpServerTest, BusyConnectionsAreNeverClosedToMakeRoom) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.max_connections = 2;
  Start(options);
  HttpClient busy(port_);
  ASSERT_TRUE(busy.Send(RequestText("GET", "/metrics")));
  gate_->AwaitWaiting(1);
  RawClient unfinished(port_);
  ASSERT_TRUE(unfinished.Send(HalfHeader()));
  std::this_thread::sleep_for(50ms);

  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/healthz", {"Connection: close"})));
  ASSERT_TRUE(client.Readable(5s));
  EXPECT_GT(client.ReadToEnd(), 0u);
  EXPECT_TRUE(unfinished.Closed(5s));
  gate_->Open();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// At the per-address bound a new connection from that address takes the place of that
// address's own unfinished one, never another address's, even an older one; when all of the
// address's connections are busy, the new one is closed at once.
TEST_F(HttpServerTest, PerAddressBoundMakesRoomWithinTheAddress) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.max_connections = 8;
  options.max_connections_per_address = 2;
  Start(options);
  RawClient other(port_, "127.0.0.3");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(HalfHeader()));
  std::this_thread::sleep_for(20ms);
  std::vector<std::unique_ptr<RawClient>> same;
  for (int i = 0; i < 2; ++i) {
    same.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
    ASSERT_TRUE(same.back()->connected());
    ASSERT_TRUE(same.back()->Send(HalfHeader()));
    std::this_thread::sleep_for(20ms);
  }
  RawClient third(port_, "127.0.0.2");
  ASSERT_TRUE(third.Send(RequestText("GET", "/healthz", {"Connection: close"})));
  ASSERT_TRUE(third.Readable(5s));
  EXPECT_GT(third.ReadToEnd(), 0u);
  EXPECT_TRUE(same[0]->Closed(5s));
  EXPECT_FALSE(same[1]->Readable(0ms));
  EXPECT_FALSE(other.Readable(0ms));

  // Both of 127.0.0.4's connections busy: a third from it is closed unanswered, while another
  // address is still served.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawClient>(port_, "127.0.0.4"));
    ASSERT_TRUE(busy.back()->connected());
    ASSERT_TRUE(busy.back()->Send(RequestText("GET", "/metrics")));
  }
  gate_->AwaitWaiting(2);
  RawClient refused(port_, "127.0.0.4");
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.Closed(5s));
  auto health = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A header still arriving after the first 5 s at less than 64 bytes a second on average is cut,
// long before the header limit; one that keeps up is not, however long it takes in pieces.
TEST_F(HttpServerTest, HeaderSlowerThanTheFloorIsCut) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.limits.read_header_timeout = 30s;
  Start(options);
  struct Case {
    const char* name;
    std::string piece;  // after the request line, every `every` quarter seconds; none: silent
    int every;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"silent", "", 1, true},
      {"a byte a second", "X", 4, true},
      {"pieces at 200 bytes/s", "X-Pad: " + std::string(40, 'p') + "\r\n", 1, false},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << c.name;
    if (!c.piece.empty()) {
      ASSERT_TRUE(clients.back()->Send("GET /healthz HTTP/1.1\r\n"));
    }
  }
  // Sends for 7 s; at 4 s no one has been cut yet.
  const auto start = std::chrono::steady_clock::now();
  for (int tick = 1; tick <= 28; ++tick) {
    std::this_thread::sleep_until(start + tick * 250ms);
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!cases[i].piece.empty() && tick % cases[i].every == 0) clients[i]->Send(cases[i].piece);
      if (tick == 16) {
        EXPECT_FALSE(clients[i]->Readable(0ms)) << cases[i].name;
      }
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].cut) {
      EXPECT_TRUE(clients[i]->Closed(5s));
      continue;
    }
    ASSERT_TRUE(clients[i]->Send("Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(clients[i]->Readable(5s));
    EXPECT_GT(clients[i]->ReadToEnd(), 0u);
  }
}

// Large headers draw on one budget for all connections: past it they are answered 503, while
// a small request, which holds no more than each connection may on its own, is served; once the
// large ones go, a large one is served again.
TEST_F(HttpServerTest, LargeHeadersShareOneBudgetWhileSmallRequestsPass) {
  HttpServer::Options options = test::ShippedHttpOptions();
  options.max_request_bytes_in_flight = 1 << 20;
  Start(options);
  std::string pad;
  for (int i = 0; i < 25; ++i) pad += "X-Pad: " + std::string(8192, 'p') + "\r\n";
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + pad;

  std::vector<std::unique_ptr<RawClient>> holding;
  std::vector<std::unique_ptr<RawClient>> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
    ASSERT_TRUE(sent.back()->connected());
    ASSERT_TRUE(sent.back()->Send(partial));
  }
  // The refused are answered at once; the others wait for the end of their header.
  const auto settled = std::chrono::steady_clock::now() + 3s;
  int refused = 0;
  for (auto& client : sent) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        settled - std::chrono::steady_clock::now());
    if (client->Readable(std::max(left, 0ms))) {
      const std::string answer = client->ReadAll();
      EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\n\r\n503 Service Unavailable"), std::string::npos) << answer;
      ++refused;
    } else {
      holding.push_back(std::move(client));
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(holding.size(), 1u);

  auto small = test::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);

  holding.clear();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    HttpClient client(port_);
    auto reply = client.RoundTrip(partial + "Connection: close\r\n\r\n");
    status = reply ? reply->status : 0;
  }
  EXPECT_EQ(status, 200);
}

TEST(HttpServerLifecycleTest, ShutdownBeforeServingEndsServing) {
  HttpServer server("127.0.0.1:0", Text("x"), test::ShippedHttpOptions());
  ASSERT_TRUE(server.Listen().ok());
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_TRUE(HttpServer::IsServerClosed(server.Serve()));
  EXPECT_TRUE(HttpServer::IsServerClosed(server.ListenAndServe()));
}

TEST(HttpServerLifecycleTest, ListenErrorsReadLikeGo) {
  HttpServer first("127.0.0.1:0", Text("x"), test::ShippedHttpOptions());
  ASSERT_TRUE(first.Listen().ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"::1:9078", "listen tcp: address ::1:9078: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"192.0.2.1:9078", "listen tcp 192.0.2.1:9078: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    HttpServer server(c.address, Text("x"), test::ShippedHttpOptions());
    Status listened = server.Listen();
    ASSERT_FALSE(listened.ok()) << c.address;
    EXPECT_EQ(listened.error().text, c.error);
  }
}

TEST(ListenAddressTest, NamesTheEndpointLikeGo) {
  struct Case {
    const char* address;
    const char* text;
    bool any_host;
  } cases[] = {
      {"127.0.0.1:9078", "127.0.0.1:9078", false},
      {"0.0.0.0:9100", "0.0.0.0:9100", false},
      {":9078", ":9078", true},
      {"[::1]:9078", "[::1]:9078", false},
      {"localhost:9078", "127.0.0.1:9078", false},
  };
  for (const Case& c : cases) {
    auto address = ResolveListenAddress(c.address);
    ASSERT_TRUE(address.ok()) << c.address << ": " << address.error().text;
    EXPECT_EQ(address->text, c.text);
    EXPECT_EQ(address->any_host, c.any_host);
  }
}

}  // namespace
}  // namespace unitscope::http
