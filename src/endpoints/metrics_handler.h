#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "http/response_writer.h"
#include "http/worker_pool.h"
#include "metrics/prometheus_registry.h"

namespace unitscope::endpoints {

// Serves the Prometheus exposition of a registry. Every scrape runs a full gather on a worker
// thread of its own pool, never on the caller's thread, and answers from there. The scrape's
// deadline is its scrape timeout less `deadline_offset`, from the request's arrival: the gather
// ends by then and answers with what it has read. At most `max_gathers` gathers run at once;
// later scrapes wait in order for one to end, at most `max_waiting` of them and each only until
// its own deadline. A scrape that cannot wait, or whose gather cannot start by its deadline, is
// answered 503 and never gathers. One whose wait took most of its time, and whose gather then
// read nothing by the deadline, is answered 503 too: an empty 200 would leave every series of the
// target stale.
class MetricsHandler {
 public:
  // The configuration's `scrape` settings (config.cpp says why they default as they do).
  struct Limits {
    size_t max_gathers = 0;                       // gathers at once
    size_t max_waiting = 0;                       // scrapes waiting for one
    std::chrono::milliseconds default_timeout{};  // without a usable scrape timeout header
    std::chrono::milliseconds
        deadline_offset{};  // the gather ends this long before the client gives up
  };

  using Clock = metrics::SampleSink::Clock;
  static_assert(std::is_same_v<Clock, http::WorkerPool::Clock>);

  MetricsHandler(std::shared_ptr<const metrics::PrometheusRegistry> registry, Limits limits);

  void ServeHTTP(const http::HttpRequest& request, const http::ResponseWriter& writer) const;

  // The whole answer for one request; blocks for the gather, until the deadline at most.
  // `waited` is how long the scrape waited for its gather: a gather that the deadline cut before
  // it read anything, after a wait longer than the time it had left, is answered 503 like a
  // scrape that could not start.
  static http::HttpResponse Scrape(const metrics::PrometheusRegistry& registry,
                                   const http::HttpRequest& request,
                                   Clock::time_point deadline = Clock::time_point::max(),
                                   Clock::duration waited = Clock::duration::zero());

  // How long the gather of a scrape with this timeout may take: the timeout less the offset, or
  // the whole timeout when the offset would leave nothing.
  static std::chrono::milliseconds GatherTime(std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds offset);

  // Prometheus's own scrape timeout from the request header when that is a positive number of
  // seconds, else `fallback`.
  static std::chrono::milliseconds ScrapeTimeout(const http::HttpRequest& request,
                                                 std::chrono::milliseconds fallback);

 private:
  std::shared_ptr<const metrics::PrometheusRegistry> registry_;
  size_t max_waiting_;
  std::chrono::milliseconds default_timeout_;
  std::chrono::milliseconds deadline_offset_;
  std::shared_ptr<http::WorkerPool> pool_;
};

// Makes the global Registry the given registry's collector. A refusal is a programming error
// and stops the process.
void RegisterPrometheus(metrics::PrometheusRegistry& registry);

}  // namespace unitscope::endpoints
