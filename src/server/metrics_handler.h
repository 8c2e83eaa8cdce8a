#pragma once

#include <memory>

#include "metrics/prometheus_registry.h"
#include "server/response_writer.h"
#include "server/worker_pool.h"

namespace unitscope::server {

// Serves the Prometheus exposition of a registry. Every scrape runs a full gather on a worker
// thread of its own pool, never on the caller's thread, and answers from there. At most
// `max_gathers` gathers run at once; later scrapes wait in order for one to end.
class MetricsHandler {
 public:
  // Each gather holds a D-Bus connection and a unit list for its whole run; a few at once cover
  // several Prometheus servers scraping the same host without letting a burst multiply the load
  // on systemd.
  static constexpr size_t kMaxGathers = 4;

  explicit MetricsHandler(std::shared_ptr<const metrics::PrometheusRegistry> registry,
                          size_t max_gathers = kMaxGathers);

  void ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const;

  // The whole answer for one request; blocks for the gather.
  static HttpResponse Scrape(const metrics::PrometheusRegistry& registry,
                             const HttpRequest& request);

 private:
  std::shared_ptr<const metrics::PrometheusRegistry> registry_;
  std::shared_ptr<WorkerPool> pool_;
};

// Makes the global Registry the given registry's collector. A refusal is a programming error
// and stops the process.
void RegisterPrometheus(metrics::PrometheusRegistry& registry);

}  // namespace unitscope::server
