#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "http/response_writer.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"

namespace unitscope::endpoints {

// unitscope_http_requests_total{handler,code} and unitscope_scrapes_in_flight: what the server
// answered since it started, and the scrapes it is working on now.
class HttpMetrics : public metrics::Metric {
 public:
  HttpMetrics();

  void Collect(metrics::SampleSink& sink) override;
  bool RunsPastDeadline() const override { return true; }

  void CountAnswer(std::string_view handler, unsigned code);
  std::atomic<int64_t>& scrapes_in_flight() { return scrapes_in_flight_; }

 private:
  std::shared_ptr<const metrics::baseMetrics> requests_, in_flight_;
  std::mutex mu_;
  std::map<std::pair<std::string, unsigned>, uint64_t> answers_;
  std::atomic<int64_t> scrapes_in_flight_{0};
};

// Names the route a request is counted under.
using RouteLabel = std::function<std::string(const http::HttpRequest&)>;

// Wraps a handler so that each answer it gives, wherever in it that answer comes from, is counted
// for the request's route and the answer's status code.
http::Handler CountedHandler(std::shared_ptr<HttpMetrics> metrics, RouteLabel route_of,
                             http::Handler inner);

// Wraps the metrics route's handler so that a scrape counts as in flight from its arrival until
// it is answered or abandoned.
http::Handler InFlightHandler(std::shared_ptr<HttpMetrics> metrics, http::Handler inner);

}  // namespace unitscope::endpoints
