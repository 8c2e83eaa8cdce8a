#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "metrics/prometheus_registry.h"
#include "server/response_writer.h"
#include "server/worker_pool.h"

namespace unitscope::server {

// Serves the Prometheus exposition of a registry. Every scrape runs a full gather on a worker
// thread of its own pool, never on the caller's thread, and answers from there. At most
// `max_gathers` gathers run at once; later scrapes wait in order for one to end, each until its
// own deadline at most, and at most `max_waiting` of them: a scrape that cannot wait, or waits in
// vain, is answered 503 and never gathers. A gather ends by the scrape's deadline, its scrape
// timeout less `deadline_offset` from the request's arrival, and answers with what it has read.
class MetricsHandler {
 public:
  // Each gather holds a D-Bus connection and a unit list for its whole run; a few at once cover
  // several Prometheus servers scraping the same host without letting a burst multiply the load
  // on systemd.
  static constexpr size_t kMaxGathers = 4;
  // Scrapes queued behind stuck gathers (a hung systemd holds each for its D-Bus timeouts) would
  // otherwise pile up, each with its connection and request, for as long as the hang lasts.
  static constexpr size_t kMaxWaiting = 64;
  // How long a scrape without a usable "X-Prometheus-Scrape-Timeout-Seconds" waits for a gather:
  // a little longer than one D-Bus call may take (25 s), so that a gather slowed by one timed-out
  // call does not turn away the scrapes behind it.
  static constexpr std::chrono::milliseconds kDefaultWaitTimeout = std::chrono::seconds(30);
  // Encoding and sending the answer take time too: the gather ends this long before the client
  // gives up.
  static constexpr std::chrono::milliseconds kDefaultDeadlineOffset =
      std::chrono::milliseconds(500);

  using Clock = metrics::SampleSink::Clock;

  explicit MetricsHandler(std::shared_ptr<const metrics::PrometheusRegistry> registry,
                          size_t max_gathers = kMaxGathers, size_t max_waiting = kMaxWaiting,
                          std::chrono::milliseconds default_wait = kDefaultWaitTimeout,
                          std::chrono::milliseconds deadline_offset = kDefaultDeadlineOffset);

  void ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const;

  // The whole answer for one request; blocks for the gather, until the deadline at most.
  static HttpResponse Scrape(const metrics::PrometheusRegistry& registry,
                             const HttpRequest& request,
                             Clock::time_point deadline = Clock::time_point::max());

  // How long the gather of a scrape with this timeout may take: the timeout less the offset, or
  // the whole timeout when the offset would leave nothing.
  static std::chrono::milliseconds GatherTime(std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds offset);

  // How long the scrape may wait for a gather: Prometheus's own scrape timeout from the request
  // header when that is a positive number of seconds, else `fallback`.
  static std::chrono::milliseconds WaitTimeout(const HttpRequest& request,
                                               std::chrono::milliseconds fallback);

 private:
  std::shared_ptr<const metrics::PrometheusRegistry> registry_;
  size_t max_waiting_;
  std::chrono::milliseconds default_wait_;
  std::chrono::milliseconds deadline_offset_;
  // Scrapes submitted whose gather has not started; shared with the jobs that count it down.
  std::shared_ptr<std::atomic<size_t>> waiting_;
  std::shared_ptr<WorkerPool> pool_;
};

// Makes the global Registry the given registry's collector. A refusal is a programming error
// and stops the process.
void RegisterPrometheus(metrics::PrometheusRegistry& registry);

}  // namespace unitscope::server
