#include "server/metrics_handler.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "metrics/encoder.h"
#include "metrics/exposition_format.h"
#include "metrics/registry.h"
#include "server/http_response.h"

namespace unitscope::server {

MetricsHandler::MetricsHandler(std::shared_ptr<const metrics::PrometheusRegistry> registry,
                               size_t max_gathers)
    : registry_(std::move(registry)), pool_(std::make_shared<WorkerPool>(max_gathers)) {}

void MetricsHandler::ServeHTTP(const HttpRequest& request, const ResponseWriter& writer) const {
  Status submitted = pool_->Submit(
      [registry = registry_, request, writer] { writer.Send(Scrape(*registry, request)); });
  if (!submitted) {
    HttpResponse response;
    ReplyPlainError(response, 500,
                    "An error has occurred while serving metrics:\n\n" + submitted.error().text);
    writer.Send(std::move(response));
  }
}

HttpResponse MetricsHandler::Scrape(const metrics::PrometheusRegistry& registry,
                                    const HttpRequest& request) {
  HttpResponse response;
  try {
    // The families end as soon as the body exists; a compressed body is made as the text is
    // encoded, so the whole uncompressed text never exists.
    std::string body;
    bool gzip = false;
    {
      auto families = registry.Gather();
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
