#include "server/metrics_handler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "metrics/encoder.h"
#include "metrics/exposition_format.h"
#include "metrics/global_registry.h"
#include "server/http_message.h"

namespace unitscope::server {

namespace {

constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// Beyond any scrape interval; keeps the deadline arithmetic far from overflow.
constexpr double kLongestWaitSeconds = 24 * 60 * 60;

// The plain error reply of a scrape turned away: an answer the client can act on, where waiting
// longer would only end in its own timeout.
void AnswerBusy(const ResponseWriter& writer) {
  HttpResponse response;
  ReplyPlainError(response, 503, "exporter busy: earlier scrapes are still gathering");
  writer.Send(std::move(response));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

MetricsHandler::MetricsHandler(std::shared_ptr<const metrics::PrometheusRegistry> registry,
                               size_t max_gathers, size_t max_waiting,
                               std::chrono::milliseconds default_wait,
                               std::chrono::milliseconds deadline_offset)
    : registry_(std::move(registry)),
      max_waiting_(max_waiting),
      default_wait_(default_wait),
      deadline_offset_(deadline_offset),
      waiting_(std::make_shared<std::atomic<size_t>>(0)),
      pool_(std::make_shared<WorkerPool>(max_gathers)) {}

std::chrono::milliseconds MetricsHandler::WaitTimeout(const HttpRequest& request,
                                                      std::chrono::milliseconds fallback) {
  auto header = request.Header(kScrapeTimeoutHeader);
  if (!header) return fallback;
  const std::string_view text = Trim(*header);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0) {
    return fallback;
  }
  seconds = std::min(seconds, kLongestWaitSeconds);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

std::chrono::milliseconds MetricsHandler::GatherTime(std::chrono::milliseconds timeout,
                                                     std::chrono::milliseconds offset) {
  return timeout > offset ? timeout - offset : timeout;
}

void MetricsHandler::ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const {
  const auto wait = WaitTimeout(request, default_wait_);
  // Counted from the request's arrival, as the client counts its timeout from sending it.
  const Clock::time_point deadline = Clock::now() + GatherTime(wait, deadline_offset_);
  if (waiting_->fetch_add(1) >= max_waiting_) {
    waiting_->fetch_sub(1);
    logging::Logf(logging::Level::kWarning,
                  "Scrape refused: {} scrapes already wait for a gather to end", max_waiting_);
    AnswerBusy(writer);
    return;
  }
  Status submitted = pool_->Submit(
      [registry = registry_, request, writer, waiting = waiting_, deadline] {
        waiting->fetch_sub(1);
        writer.Send(Scrape(*registry, request, deadline));
      },
      WorkerPool::Clock::now() + wait,
      [writer, waiting = waiting_, wait] {
        waiting->fetch_sub(1);
        logging::Logf(logging::Level::kWarning,
                      "Scrape gave up after waiting {} ms for a gather to end", wait.count());
        AnswerBusy(writer);
      });
  if (!submitted) {
    waiting_->fetch_sub(1);
    HttpResponse response;
    ReplyPlainError(response, 500,
                    "An error has occurred while serving metrics:\n\n" + submitted.error().text);
    writer.Send(std::move(response));
  }
}

HttpResponse MetricsHandler::Scrape(const metrics::PrometheusRegistry& registry,
                                    const HttpRequest& request, Clock::time_point deadline) {
  HttpResponse response;
  try {
    // The families end as soon as the body exists; a compressed body is made as the text is
    // encoded, so the whole uncompressed text never exists.
    std::string body;
    bool gzip = false;
    {
      auto families = registry.Gather(deadline);
      if (!families) {
        response.Del("Content-Encoding");
        ReplyPlainError(response, 500,
                        "An error has occurred while serving metrics:\n\n" + families.error().text);
        return response;
      }
      metrics::ExpositionFormat format = metrics::NegotiateFormat(request.Header("Accept"));
      response.Set("Content-Type", format.ContentType());
      gzip = metrics::NegotiateEncoding(request.Header("Accept-Encoding")) ==
             metrics::ContentEncoding::kGzip;
      body = metrics::EncodeBody(format.type, *families, gzip);
    }
    if (gzip) response.Set("Content-Encoding", "gzip");
    response.body = std::move(body);
  } catch (const std::exception& error) {
    // Encoders and the compressor report trouble as exceptions (allocation, protobuf); the
    // scrape fails like a failed gather.
    response = HttpResponse{};
    ReplyPlainError(response, 500,
                    std::string("An error has occurred while serving metrics:\n\n") + error.what());
  }
  return response;
}

void RegisterPrometheus(metrics::PrometheusRegistry& registry) {
  // The global Registry lives as long as the process; the Prometheus registry only refers to it.
  std::shared_ptr<metrics::Collector> global(&metrics::GlobalRegistry(),
                                             [](metrics::Collector*) {});
  if (Status registered = registry.Register(std::move(global)); !registered) {
    Fatal(registered.error().text);
  }
}

}  // namespace unitscope::server
