/*
 * Counts answers by handler and status code, tracks the scrapes still being worked on, and writes
 * both at collection. The two wrappers feed these numbers: each hands the inner handler a
 * substitute writer that updates the count and then forwards the response to the real one. Answers
 * sit in a map under a mutex; the in-flight number is a lone atomic.
 */
#include "endpoints/http_metrics.h"

#include <string>
#include <vector>

namespace unitscope::endpoints {
namespace {

// Ends one scrape's time in flight exactly once: at its answer, or when its last writer goes
// without one.
class InFlight {
 public:
  explicit InFlight(std::atomic<int64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~InFlight() { End(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void End() {
    // Both the answer and the destructor come through here; exchange lets just the first caller
    // subtract, so one scrape is not taken off twice.
    if (!ended_.exchange(true)) count_.fetch_sub(1);
  }

 private:
  std::atomic<int64_t>& count_;
  std::atomic<bool> ended_{false};
};

}  // namespace

HttpMetrics::HttpMetrics()
    : requests_(metrics::baseMetrics::New("unitscope_http_requests_total",
                                          "HTTP requests answered since the exporter started, by "
                                          "handler and status code.",
                                          {"handler", "code"}, metrics::Kind::kCounter)),
      in_flight_(metrics::baseMetrics::New(
          "unitscope_scrapes_in_flight",
          "Scrapes gathering or waiting for a gather right now, this one included.", {})) {}

void HttpMetrics::CountAnswer(std::string_view handler, unsigned code) {
  std::lock_guard lock(mu_);
  ++answers_[{std::string(handler), code}];
}

void HttpMetrics::Collect(metrics::SampleSink& sink) {
  // Copied under the lock and written after it, so a slow sink does not hold up CountAnswer.
  std::vector<std::pair<std::pair<std::string, unsigned>, uint64_t>> answers;
  {
    std::lock_guard lock(mu_);
    answers.assign(answers_.begin(), answers_.end());
  }
  for (const auto& [key, count] : answers) {
    const std::string code = std::to_string(key.second);
    requests_->collect(sink, {key.first, code}, static_cast<double>(count));
  }
  in_flight_->collect(sink, {}, static_cast<double>(scrapes_in_flight_.load()));
}

http::Handler CountedHandler(std::shared_ptr<HttpMetrics> metrics, RouteLabel route_of,
                             http::Handler inner) {
  return [metrics = std::move(metrics), route_of = std::move(route_of), inner = std::move(inner)](
             const http::HttpRequest& request, const http::ResponseWriter& writer) {
    // The route is worked out now and stored in the closure, which may run after this call has
    // returned, when the request reference may no longer be valid.
    http::ResponseWriter counted(
        [metrics, route = route_of(request), writer](http::HttpResponse response) {
          metrics->CountAnswer(route, response.status);
          writer.Send(std::move(response));
        });
    inner(request, counted);
  };
}

http::Handler InFlightHandler(std::shared_ptr<HttpMetrics> metrics, http::Handler inner) {
  return [metrics = std::move(metrics), inner = std::move(inner)](
             const http::HttpRequest& request, const http::ResponseWriter& writer) {
    // Held through a shared_ptr so that copies of the writer's closure share one guard; without an
    // answer, the count drops when the last copy goes.
    auto in_flight = std::make_shared<InFlight>(metrics->scrapes_in_flight());
    http::ResponseWriter tracked([in_flight, writer](http::HttpResponse response) {
      in_flight->End();
      writer.Send(std::move(response));
    });
    inner(request, tracked);
  };
}

}  // namespace unitscope::endpoints
