// Raw bytes as a client sends them on one connection, through everything a request meets in
// process: the request reader (bytes arriving in pieces), the exporter's routes and handlers, and
// the framing of each answer. Only the socket is left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "endpoints/landing_page.h"
#include "endpoints/metrics_handler.h"
#include "http/request_reader.h"
#include "http/response_head.h"
#include "http/router.h"
#include "logging/client_text.h"
#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/prometheus_registry.h"
#include "metrics/sample.h"
#include "server/server.h"
#include "service/signals.h"

namespace {

using namespace unitscope;
using namespace unitscope::server;

// A few samples with labels that need escaping, so every encoder has work to do.
class FixedCollector : public metrics::Collector {
 public:
  void Describe(metrics::DescSink&) override {}
  void Collect(metrics::SampleSink& sink) override {
    static const auto desc =
        *metrics::NewDesc("fuzz_state", "States \"quoted\"\nand broken.", {"name", "type"});
    const std::string_view first[] = {"a\\b", "service"};
    const std::string_view second[] = {"\xc3\xa9\"", "timer"};
    sink.Emit(*metrics::NewConstSample(*desc, metrics::Kind::kGauge, first, 1));
    sink.Emit(*metrics::NewConstSample(*desc, metrics::Kind::kGauge, second, 0.5));
  }
};

// The exporter's route table, with the metrics handler answering on the calling thread.
struct Exporter {
  Exporter() {
    registry = std::make_shared<metrics::PrometheusRegistry>();
    if (!registry->Register(std::make_shared<FixedCollector>()).ok()) std::abort();
    service = std::make_unique<Server>("unitscope", "1.0.0", config::DefaultConfig(), registry,
                                       std::make_shared<service::OneShotEvent>());
    auto page = endpoints::NewLandingPage(
        "", "unitscope", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
    if (!page) std::abort();
    landing = std::make_unique<endpoints::LandingPageHandler>(std::move(*page));
    bool ok =
        router
            .Handle("/metrics",
                    [this](const http::HttpRequest& request, const http::ResponseWriter& writer) {
                      writer.Send(endpoints::MetricsHandler::Scrape(*registry, request));
                    })
            .ok() &&
        router
            .Handle("/healthz",
                    [this](const http::HttpRequest& request, const http::ResponseWriter& writer) {
                      service->healthzHandler(request, writer);
                    })
            .ok() &&
        router
            .Handle("/",
                    [this](const http::HttpRequest& request, const http::ResponseWriter& writer) {
                      landing->ServeHTTP(request, writer);
                    })
            .ok() &&
        router
            .Handle("/favicon.ico",
                    [this](const http::HttpRequest& request, const http::ResponseWriter& writer) {
                      icon.ServeHTTP(request, writer);
                    })
            .ok();
    if (!ok) std::abort();
  }

  std::shared_ptr<metrics::PrometheusRegistry> registry;
  std::unique_ptr<Server> service;
  std::unique_ptr<endpoints::LandingPageHandler> landing;
  endpoints::favicon icon;
  http::Router router;
};

// What a client must be able to rely on in every answer: one status line, fields that are
// "name: value" lines, CRLF line ends only, and a Content-Length that frames the body.
void CheckFraming(const http::WireResponse& wire, bool head) {
  std::string_view text = wire.head;
  if (!text.starts_with("HTTP/1.1 ") || !text.ends_with("\r\n\r\n")) std::abort();
  size_t length_fields = 0;
  size_t line_start = 0;
  while (line_start < text.size() - 2) {
    size_t end = text.find("\r\n", line_start);
    std::string_view line = text.substr(line_start, end - line_start);
    if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (line_start > 0) {
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) std::abort();
      if (line.substr(0, colon) == "Content-Length") {
        ++length_fields;
        if (!head && line.substr(colon + 2) != std::to_string(wire.body.size())) std::abort();
      }
    }
    line_start = end + 2;
  }
  if (length_fields != 1) std::abort();
  if (head && !wire.body.empty()) std::abort();
}

// What a log line carries of a client's value: no byte that could break or colour the line, and
// never more than the bound (each byte escaped as \xHH at most, the quotes, the length named).
void CheckLogged(const std::string& sent) {
  const std::string logged = logging::ClientText(sent);
  for (char c : logged) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  if (logged.size() > logging::kClientTextBytes * 4 + 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Exporter* const exporter = new Exporter();
  if (size == 0) return 0;
  // The first byte says in what pieces the bytes arrive; the limits are small enough for the
  // fuzzer to reach them.
  const size_t piece = 1 + data[0] % 64;
  http::RequestReader reader({.header_bytes = 1024, .field_bytes = 256, .body_bytes = 128});
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t consumed = 0;
  size_t arrived = 0;
  while (consumed < input.size()) {
    arrived = std::min(input.size(), std::max(arrived, consumed) + piece);
    http::RequestReader::Step step =
        reader.Read(input.substr(consumed, arrived - consumed), consumed);
    if (consumed > arrived) std::abort();
    if (step == http::RequestReader::Step::kRefused) break;
    if (step == http::RequestReader::Step::kNeedMore) {
      if (arrived == input.size()) break;
      continue;
    }
    http::HttpRequest request = reader.Take();
    for (const std::string* sent : {&request.method, &request.path}) CheckLogged(*sent);
    http::Framing framing{.head = request.method == "HEAD",
                          .keep_alive = reader.KeepAlive(),
                          .version = request.version};
    std::optional<http::HttpResponse> answer;
    exporter->router.ServeHTTP(
        request, http::ResponseWriter([&](http::HttpResponse response) { answer = response; }));
    if (!answer) std::abort();
    CheckFraming(http::ToWire(std::move(*answer), framing), framing.head);
    reader.Reset();
  }
  return 0;
}
