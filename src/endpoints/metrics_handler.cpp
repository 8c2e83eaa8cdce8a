#include "endpoints/metrics_handler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/memory_trimmer.h"
#include "http/http_message.h"
#include "logging/line_budget.h"
#include "logging/logger.h"
#include "metrics/encoder.h"
#include "metrics/exposition_format.h"
#include "metrics/global_registry.h"

namespace unitscope::endpoints {

namespace {

constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// Beyond any scrape interval; keeps the deadline arithmetic far from overflow.
constexpr double kLongestTimeoutSeconds = 24 * 60 * 60;

// The plain error reply of a scrape turned away: an answer the client can act on, where waiting
// longer would only end in its own timeout.
void AnswerBusy(http::HttpResponse& response) {
  http::ReplyPlainError(response, 503, "exporter busy: earlier scrapes are still gathering");
}

void AnswerBusy(const http::ResponseWriter& writer) {
  http::HttpResponse response;
  AnswerBusy(response);
  writer.Send(std::move(response));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

MetricsHandler::MetricsHandler(std::shared_ptr<const metrics::PrometheusRegistry> registry,
                               Limits limits)
    : registry_(std::move(registry)),
      max_waiting_(limits.max_waiting),
      default_timeout_(limits.default_timeout),
      deadline_offset_(limits.deadline_offset),
      pool_(std::make_shared<http::WorkerPool>(limits.max_gathers, limits.max_waiting)) {}

std::chrono::milliseconds MetricsHandler::ScrapeTimeout(const http::HttpRequest& request,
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
  seconds = std::min(seconds, kLongestTimeoutSeconds);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

std::chrono::milliseconds MetricsHandler::GatherTime(std::chrono::milliseconds timeout,
                                                     std::chrono::milliseconds offset) {
  return timeout > offset ? timeout - offset : timeout;
}

void MetricsHandler::ServeHTTP(const http::HttpRequest& request,
                               const http::ResponseWriter& writer) const {
  const auto gather_time = GatherTime(ScrapeTimeout(request, default_timeout_), deadline_offset_);
  // Counted from the request's arrival, as the client counts its timeout from sending it. The
  // wait for a gather ends there too: a gather started later would answer at once with nothing
  // read.
  const Clock::time_point arrival = Clock::now();
  const Clock::time_point deadline = arrival + gather_time;
  Status submitted = pool_->Submit(
      [registry = registry_, request, writer, arrival, deadline] {
        // The gather's buffers stay in the heap for the next scrape, until a quiet spell.
        MemoryTrimmer::Busy busy;
        writer.Send(Scrape(*registry, request, deadline, Clock::now() - arrival));
      },
      deadline,
      [writer, max_waiting = max_waiting_, gather_time](http::WorkerPool::Refusal refusal) {
        if (refusal == http::WorkerPool::Refusal::kFull) {
          logging::LogfClient(logging::Level::kWarning,
                              "Scrape refused: {} scrapes already wait for a gather to end",
                              max_waiting);
        } else {
          logging::LogfClient(logging::Level::kWarning,
                              "Scrape gave up after waiting {} ms for a gather to end",
                              gather_time.count());
        }
        AnswerBusy(writer);
      });
  if (!submitted) {
    http::HttpResponse response;
    http::ReplyPlainError(
        response, 500, "An error has occurred while serving metrics:\n\n" + submitted.error().text);
    writer.Send(std::move(response));
  }
}

http::HttpResponse MetricsHandler::Scrape(const metrics::PrometheusRegistry& registry,
                                          const http::HttpRequest& request,
                                          Clock::time_point deadline, Clock::duration waited) {
  http::HttpResponse response;
  try {
    // The families end as soon as the body exists; a compressed body is made as the text is
    // encoded, so the whole uncompressed text never exists.
    std::string body;
    bool gzip = false;
    {
      const Clock::duration left = deadline - Clock::now();
      auto families = registry.Gather(deadline);
      if (!families) {
        response.Del("Content-Encoding");
        http::ReplyPlainError(
            response, 500,
            "An error has occurred while serving metrics:\n\n" + families.error().text);
        return response;
      }
      // Nothing read by the deadline is a success without series to Prometheus. When a hung
      // systemd is to blame that is the answer; when the wait for a gather took most of the
      // scrape's time, the scrape is turned away as one that could not start.
      if (families->empty() && waited > left && Clock::now() >= deadline) {
        logging::Logf(logging::Level::kWarning,
                      "Scrape read nothing by its deadline after waiting {} ms for a gather",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        AnswerBusy(response);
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
    response = http::HttpResponse{};
    http::ReplyPlainError(
        response, 500,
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

}  // namespace unitscope::endpoints
