/*
 * Tests how metrics scrapes are answered: format and compression, gather errors, scrape timeouts,
 * and limits on running and waiting gathers. Some tests call the static MetricsHandler::Scrape for
 * a direct result; others go through ServeHTTP, whose answer arrives by callback and is collected
 * through a future. Fake collectors stand behind the registry and either emit fixed samples, block
 * until opened, or sleep until the deadline. The concurrency tests first occupy the gather slots
 * and wait until the collector has really been entered, and only then send the scrape under test,
 * as otherwise that scrape might take a slot itself.
 */
#include "endpoints/metrics_handler.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exposition.pb.h"
#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/sample.h"
#include "support/server_http_client.h"
#include "support/shipped_limits.h"

namespace unitscope::endpoints {
namespace {

// Emits fixed gauge samples of one family.
class FakeCollector : public metrics::Collector {
 public:
  FakeCollector(std::string name, std::vector<std::pair<std::string, double>> units)
      : desc_(*metrics::NewDesc(std::move(name), "A test value.", {"unit"})),
        units_(std::move(units)) {}

  // Announces no descriptors. The gather error test registers one instance twice and needs both
  // registrations to succeed, so that the clash appears only in the gather.
  void Describe(metrics::DescSink&) override {}
  void Collect(metrics::SampleSink& sink) override {
    for (const auto& [unit, value] : units_) {
      // The view points into the string held by units_, which outlives the Emit call.
      const std::string_view labels[] = {unit};
      sink.Emit(*metrics::NewConstSample(*desc_, metrics::Kind::kGauge, labels, value));
    }
  }

 private:
  std::shared_ptr<const metrics::Desc> desc_;
  std::vector<std::pair<std::string, double>> units_;
};

std::shared_ptr<metrics::PrometheusRegistry> RegistryWith(
    std::vector<std::shared_ptr<metrics::Collector>> collectors) {
  auto registry = std::make_shared<metrics::PrometheusRegistry>();
  // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  for (auto& collector : collectors) EXPECT_TRUE(registry->Register(collector).ok());
  return registry;
}

// Builds the request only; MetricsHandler::Scrape is what answers it. Without arguments it carries
// no headers, so the handler's defaults apply.
http::HttpRequest Scrape(std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::HttpRequest request;
  request.method = "GET";
  request.path = "/metrics";
  request.headers = std::move(headers);
  return request;
}

constexpr char kText[] = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

TEST(MetricsHandlerTest, NegotiatesFormatAndCompression) {
  auto registry = RegistryWith(
      {std::make_shared<FakeCollector>("test_value", std::vector<std::pair<std::string, double>>{
                                                         {"b.service", 2}, {"a.service", 1}})});
  // The uncompressed answer is the baseline for each case below. The samples are emitted with
  // b.service first yet expected with a.service first, so the output has to be sorted and does not
  // follow emission order.
  http::HttpResponse plain = MetricsHandler::Scrape(*registry, Scrape());
  ASSERT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.Get("Content-Type"), kText);
  EXPECT_EQ(plain.Get("Content-Encoding"), std::nullopt);
  EXPECT_NE(plain.body.find("# TYPE test_value gauge\n"
                            "test_value{unit=\"a.service\"} 1\n"
                            "test_value{unit=\"b.service\"} 2\n"),
            std::string::npos)
      << plain.body;

  // Gzip is used only when it is named and not refused: a bare * does not select it, and q=0 rules
  // it out. Listing identity first with q=0.5 does not stop gzip, which has the default weight of
  // 1.
  struct Case {
    const char* accept_encoding;
    bool gzip;
  } cases[] = {
      {"gzip", true},      {"gzip, deflate, br", true},
      {"*", false},        {"identity;q=0.5, gzip", true},
      {"gzip;q=0", false}, {"br", false},
  };
  for (const Case& c : cases) {
    http::HttpResponse response =
        MetricsHandler::Scrape(*registry, Scrape({{"Accept-Encoding", c.accept_encoding}}));
    ASSERT_EQ(response.status, 200u);
    EXPECT_EQ(response.Get("Content-Type"), kText);
    if (c.gzip) {
      EXPECT_EQ(response.Get("Content-Encoding"), "gzip") << c.accept_encoding;
      // Compression may change only the transfer: the unpacked body must equal the plain one byte
      // for byte.
      EXPECT_EQ(test::Gunzip(response.body), plain.body) << c.accept_encoding;
    } else {
      EXPECT_EQ(response.Get("Content-Encoding"), std::nullopt) << c.accept_encoding;
      EXPECT_EQ(response.body, plain.body) << c.accept_encoding;
    }
  }
}

TEST(MetricsHandlerTest, AnswersDelimitedProtobufWhenAsked) {
  auto registry = RegistryWith({std::make_shared<FakeCollector>(
      "test_value", std::vector<std::pair<std::string, double>>{{"a.service", 1}})});
  // Both formats are acceptable to this client; protobuf has to win by its higher weight, 0.7
  // against 0.3.
  http::HttpResponse response = MetricsHandler::Scrape(
      *registry, Scrape({{"Accept",
                          "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                          "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}}));
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");

  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(response.body.data()),
                                            static_cast<int>(response.body.size()));
  uint32_t length = 0;
  // In the delimited format each message follows its own length, written as a varint.
  ASSERT_TRUE(in.ReadVarint32(&length));
  // ParseFromCodedStream reads until the stream or the current limit ends, so the limit is what
  // makes it stop at the end of this message. It has to be popped before the check for the real
  // end of the body.
  auto limit = in.PushLimit(static_cast<int>(length));
  io::prometheus::client::MetricFamily family;
  ASSERT_TRUE(family.ParseFromCodedStream(&in));
  in.PopLimit(limit);
  EXPECT_EQ(family.name(), "test_value");
  EXPECT_EQ(family.type(), io::prometheus::client::GAUGE);
  ASSERT_EQ(family.metric_size(), 1);
  EXPECT_EQ(family.metric(0).gauge().value(), 1);
  // Nothing may follow the single family.
  EXPECT_TRUE(in.ExpectAtEnd());
}

TEST(MetricsHandlerTest, GatherErrorIsA500WithoutEncoding) {
  // The same sample twice makes the gather fail.
  auto duplicate = std::make_shared<FakeCollector>(
      "test_value", std::vector<std::pair<std::string, double>>{{"a.service", 1}});
  auto registry = RegistryWith({duplicate, duplicate});
  // Gathered separately to learn the error text, which the 500 body must contain word for word.
  auto gathered = registry->Gather();
  ASSERT_FALSE(gathered.ok());

  http::HttpResponse response =
      MetricsHandler::Scrape(*registry, Scrape({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body,
            "An error has occurred while serving metrics:\n\n" + gathered.error().text + "\n");
  EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Get("X-Content-Type-Options"), "nosniff");
  // The client accepts gzip, but an error is sent uncompressed.
  EXPECT_EQ(response.Get("Content-Encoding"), std::nullopt);
}

TEST(MetricsHandlerTest, EmptyRegistryGivesEmptyExposition) {
  auto registry = RegistryWith({});
  http::HttpResponse response = MetricsHandler::Scrape(*registry, Scrape());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "");
}

TEST(MetricsHandlerTest, AnswersFromAWorkerThread) {
  auto registry = RegistryWith({std::make_shared<FakeCollector>(
      "test_value", std::vector<std::pair<std::string, double>>{{"a.service", 1}})});
  MetricsHandler handler(registry, test::ShippedLimits());
  std::promise<std::pair<http::HttpResponse, std::thread::id>> answered;
  // The thread id is taken inside the callback, because that runs on the thread which gives the
  // answer. get() below blocks until then, which keeps the promise captured by reference alive
  // long enough.
  handler.ServeHTTP(Scrape(), http::ResponseWriter([&](http::HttpResponse response) {
                      answered.set_value({std::move(response), std::this_thread::get_id()});
                    }));
  auto [response, thread] = answered.get_future().get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_NE(thread, std::this_thread::get_id());
}

using namespace std::chrono_literals;

// A collector that holds every gather until opened, as a hung systemd does, counting its calls.
class StuckCollector : public metrics::Collector {
 public:
  void Describe(metrics::DescSink&) override {}
  // Counts the call and announces it before blocking, so that a test can tell that the gather is
  // inside the collector. The wait releases mu_, which lets further gathers enter and block as
  // well.
  void Collect(metrics::SampleSink&) override {
    std::unique_lock lock(mu_);
    ++calls_;
    // Blocked gathers and WaitForCalls share one condition variable, so notify_all is needed: a
    // single wake-up could go to another blocked gather and leave the test asleep.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Opening is permanent: gathers blocked now are released, and later ones pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if fewer than `calls` gathers have entered within 10 s, so a broken handler
  // fails the test instead of hanging it.
  bool WaitForCalls(int calls) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= calls; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards open_ and calls_.
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  // Gathers that have entered Collect, finished or not; never reset.
  int calls_ = 0;
};

// One scrape through the handler; the answer and when it came arrive through the future.
struct Answer {
  http::HttpResponse response;
  std::chrono::steady_clock::time_point at;
};
std::future<Answer> Serve(const MetricsHandler& handler, http::HttpRequest request) {
  // The answer may come after this function has returned, so the callback shares ownership of the
  // promise. `request` ends with this call too, so a handler that queues the scrape needs its own
  // copy of what it reads later.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  handler.ServeHTTP(request, http::ResponseWriter([answered](http::HttpResponse response) {
                      answered->set_value({std::move(response), std::chrono::steady_clock::now()});
                    }));
  return future;
}

constexpr char kBusy[] = "exporter busy: earlier scrapes are still gathering\n";

TEST(MetricsHandlerTest, AScrapeBehindStuckGathersIsAnswered503AtItsDeadlineAndNeverGathers) {
  auto stuck = std::make_shared<StuckCollector>();
  const MetricsHandler::Limits limits = test::ShippedLimits();
  MetricsHandler handler(RegistryWith({stuck}), limits);
  std::vector<std::future<Answer>> running;
  for (size_t i = 0; i < limits.max_gathers; ++i) running.push_back(Serve(handler, Scrape()));
  // Every slot must be held before the next scrape is sent; otherwise that one could start
  // gathering instead of waiting.
  ASSERT_TRUE(stuck->WaitForCalls(static_cast<int>(limits.max_gathers)));

  // Taken before the request is sent, so the measured time cannot come out shorter than the real
  // wait.
  const auto sent = std::chrono::steady_clock::now();
  auto waiting = Serve(handler, Scrape({{"X-Prometheus-Scrape-Timeout-Seconds", "0.3"}}));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Answer busy = waiting.get();
  EXPECT_EQ(busy.response.status, 503u);
  EXPECT_EQ(busy.response.body, kBusy);
  EXPECT_EQ(busy.response.Get("Content-Type"), "text/plain; charset=utf-8");
  // The lower bound shows that the scrape did queue for its 0.3 s and was not refused on arrival.
  EXPECT_GE(busy.at - sent, 300ms);

  stuck->Open();
  for (auto& answer : running) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().response.status, 200u);
  }
  // The scrape that gave up left nothing behind: a new one gathers at once, and only once.
  auto after = Serve(handler, Scrape());
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after.get().response.status, 200u);
  // One call for each stuck scrape and one for the last; the scrape answered 503 must not have
  // reached the collector.
  EXPECT_EQ(stuck->Calls(), static_cast<int>(limits.max_gathers) + 1);
}

// The gather's deadline comes before the scrape timeout; a slot that frees in between comes too
// late for a gather whose answer would hold nothing, so the scrape is turned away at its deadline.
TEST(MetricsHandlerTest, AScrapeWaitsForAGatherOnlyUntilItsGatherDeadline) {
  auto stuck = std::make_shared<StuckCollector>();
  MetricsHandler::Limits limits = test::ShippedLimits();
  limits.max_gathers = 1;
  // The gather deadline is the scrape timeout less this offset: 1 s - 500 ms = 500 ms after the
  // request.
  limits.deadline_offset = 500ms;
  MetricsHandler handler(RegistryWith({stuck}), limits);
  auto running = Serve(handler, Scrape());
  ASSERT_TRUE(stuck->WaitForCalls(1));

  const auto sent = std::chrono::steady_clock::now();
  auto waiting = Serve(handler, Scrape({{"X-Prometheus-Scrape-Timeout-Seconds", "1"}}));
  // The slot frees after the waiting scrape's gather deadline (0.5 s), before its timeout (1 s).
  std::this_thread::sleep_until(sent + 750ms);
  stuck->Open();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().response.status, 200u);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Answer busy = waiting.get();
  EXPECT_EQ(busy.response.status, 503u);
  EXPECT_EQ(busy.response.body, kBusy);
  EXPECT_GE(busy.at - sent, 500ms);
  // Only the first scrape gathered, although the slot became free at 750 ms, before the second
  // one's timeout.
  EXPECT_EQ(stuck->Calls(), 1);
}

// Waits for an answer until the scrape's deadline and reads nothing, as a collector of a hung
// systemd does; `own` emits at once whatever the deadline, as the exporter's own figures do.
class DeadlineCollector : public metrics::Collector {
 public:
  explicit DeadlineCollector(bool own)
      : desc_(*metrics::NewDesc("test_value", "A test value.", {})), own_(own) {}
  void Describe(metrics::DescSink&) override {}
  // Without figures of its own it emits nothing and returns at the deadline, or at once if that
  // has already passed.
  void Collect(metrics::SampleSink& sink) override {
    if (own_) {
      sink.Emit(*metrics::NewConstSample(*desc_, metrics::Kind::kGauge, {}, 1));
    } else {
      std::this_thread::sleep_until(sink.Deadline());
    }
  }

 private:
  std::shared_ptr<const metrics::Desc> desc_;
  bool own_;
};

// A gather cut before it read anything answers 503 when the wait for it took most of the scrape's
// time, and 200 with nothing when it did not: then a hung systemd is to blame, and that never
// fails a scrape.
TEST(MetricsHandlerTest, NothingReadAfterALongWaitIs503) {
  const struct Case {
    const char* name;
    std::chrono::milliseconds left;  // until the deadline as the gather starts
    // Time the scrape is said to have spent waiting for a slot; it is passed in, so the test need
    // not really wait.
    std::chrono::milliseconds waited;
    bool own;
    unsigned status;
    // Whether the body is empty. It is false for the 503 cases, whose body is kBusy.
    bool empty;
  } cases[] = {
      {"started past its deadline after a wait", -1ms, 2s, false, 503, false},
      {"started near its deadline after a wait", 50ms, 2s, false, 503, false},
      {"started past its deadline, own figures read", -1ms, 2s, true, 200, false},
      {"waited less than it had left", 100ms, 50ms, false, 200, true},
      {"no wait", 100ms, 0ms, false, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = RegistryWith({std::make_shared<DeadlineCollector>(c.own)});
    // The deadline is computed anew for each case, right before the call, so that time used by
    // earlier cases does not eat into `left`.
    const http::HttpResponse response = MetricsHandler::Scrape(
        *registry, Scrape(), std::chrono::steady_clock::now() + c.left, c.waited);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(response.body, kBusy);
    }
    EXPECT_EQ(response.body.empty(), c.empty) << response.body;
  }
}

TEST(MetricsHandlerTest, ScrapesBeyondTheWaitingBoundAre503AtOnce) {
  auto stuck = std::make_shared<StuckCollector>();
  MetricsHandler::Limits limits = test::ShippedLimits();
  limits.max_gathers = 1;
  // With one scrape gathering and two queued, the fourth is the first beyond the bound.
  limits.max_waiting = 2;
  MetricsHandler handler(RegistryWith({stuck}), limits);
  auto running = Serve(handler, Scrape());
  ASSERT_TRUE(stuck->WaitForCalls(1));
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(Serve(handler, Scrape()));

  auto refused = Serve(handler, Scrape());
  // Answered on the caller's thread, before ServeHTTP returned.
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refused.get().response.status, 503u);

  stuck->Open();
  for (auto* answer : {&running, &waiting[0], &waiting[1]}) {
    ASSERT_EQ(answer->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer->get().response.status, 200u);
  }
  // The running scrape and the two queued ones gathered; the refused one never did.
  EXPECT_EQ(stuck->Calls(), 3);
}

TEST(MetricsHandlerTest, ScrapeTimeoutComesFromPrometheussHeaderWhenItIsUsable) {
  const auto fallback = std::chrono::milliseconds(30000);
  // Fractions count, 9.5 giving 9500 ms, and surrounding blanks are ignored. Small values are
  // raised to 1 ms, as 0.0001 s would be 0.1 ms, and large ones are capped at 86400000 ms, one
  // day. Zero, negative, non-finite or partly numeric values such as 10s give the fallback.
  const struct {
    std::optional<std::string> header;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {std::nullopt, fallback}, {"10", 10000ms},     {"9.5", 9500ms},   {" 2 ", 2000ms},
      {"0.0001", 1ms},          {"1e9", 86400000ms}, {"0", fallback},   {"-3", fallback},
      {"", fallback},           {"10s", fallback},   {"nan", fallback}, {"inf", fallback},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt leaves the header out altogether, unlike a header that is present but unusable.
    if (c.header) headers.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", *c.header);
    EXPECT_EQ(MetricsHandler::ScrapeTimeout(Scrape(headers), fallback), c.timeout)
        << c.header.value_or("(none)");
  }
}

TEST(MetricsHandlerTest, ParallelScrapesEachRunEveryCollectorOnce) {
  auto registry = RegistryWith(
      {std::make_shared<FakeCollector>("test_value", std::vector<std::pair<std::string, double>>{
                                                         {"a.service", 1}, {"b.service", 2}})});
  // A scrape made on its own is the baseline. A collector run twice in one gather would repeat its
  // samples and fail it, and a skipped one would leave them out, so an equal body shows that each
  // scrape ran it once.
  const http::HttpResponse alone = MetricsHandler::Scrape(*registry, Scrape());
  MetricsHandler handler(registry, test::ShippedLimits());
  std::vector<std::future<Answer>> answers;
  // The shipped limits must have room for these 32 scrapes, running or queued, or some would be
  // answered 503.
  for (int i = 0; i < 32; ++i) answers.push_back(Serve(handler, Scrape()));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    // A future gives up its value only once, so the answer is kept for both checks.
    const Answer got = answer.get();
    EXPECT_EQ(got.response.status, 200u);
    EXPECT_EQ(got.response.body, alone.body);
  }
}

}  // namespace
}  // namespace unitscope::endpoints
