#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/secure_handler.h"
#include "cli/command_line.h"
#include "cli/scrape_uri.h"
#include "config/config_file.h"
#include "endpoints/certificate_metrics.h"
#include "endpoints/http_metrics.h"
#include "endpoints/landing_page.h"
#include "endpoints/metrics_handler.h"
#include "endpoints/rate_limiter.h"
#include "http/http_message.h"
#include "http/router.h"
#include "logging/file_rotator.h"
#include "logging/logger.h"
#include "metrics/global_registry.h"
#include "service/signals.h"
#include "service/socket_activation.h"

namespace unitscope::server {
namespace {

using logging::Level;

constexpr auto kShutdownGrace = std::chrono::seconds(1);

}  // namespace

Status ValidateMetricsPath(const std::string& path) {
  if (path.empty()) return unitscope::Error{"invalid metrics path \"\": must not be empty"};
  if (path.front() != '/') {
    return unitscope::Error{
        fmt::format("invalid metrics path \"{}\": must begin with \"/\"", path)};
  }
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return unitscope::Error{
        fmt::format("invalid metrics path \"{}\": already used by another route", path)};
  }
  return {};
}

http::Handler RequestChain(std::shared_ptr<const http::Router> router,
                           std::vector<endpoints::HandlerFunc> middlewares,
                           std::shared_ptr<access::WebConfigWatcher> web,
                           std::shared_ptr<endpoints::HttpMetrics> counted) {
  // Built from the inside out: each layer wraps the ones it is in front of.
  auto chain = std::make_shared<const std::vector<endpoints::HandlerFunc>>(std::move(middlewares));
  http::Handler handler = [router, chain](const http::HttpRequest& request,
                                          const http::ResponseWriter& writer) {
    if (endpoints::RunMiddlewares(*chain, request, writer)) router->ServeHTTP(request, writer);
  };
  if (web) handler = access::SecureHandler(std::move(web), std::move(handler));
  if (counted) {
    auto route_of = [router](const http::HttpRequest& request) {
      const std::string_view route = router->RouteOf(request.path);
      // Only a target that is no path ("*", CONNECT's authority) falls under no route; "/" is the
      // one that takes whatever no other route does.
      return std::string(route.empty() ? "/" : route);
    };
    handler =
        endpoints::CountedHandler(std::move(counted), std::move(route_of), std::move(handler));
  }
  return handler;
}

Server::Server(std::string name, std::string version, config::Config config,
               std::shared_ptr<metrics::PrometheusRegistry> registry,
               std::shared_ptr<service::OneShotEvent> exit_signal, std::vector<std::string> args,
               ConfiguredHook configured)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(config)),
      promReg(std::move(registry)),
      ExitSignal(std::move(exit_signal)),
      args_(std::move(args)),
      configured_(std::move(configured)) {}

Status Server::SetUp() {
  // Before anything opens a descriptor: a LISTEN_FDS that names a free descriptor would
  // otherwise name the log file, and refusing the passed descriptors closes them all.
  passed_ = service::TakePassedListeners();
  descriptor_limit_ = service::RaiseDescriptorLimit();
  parseCommandLine();
  loadConfig();
  if (Status logged = setupLog(); !logged) {
    logging::Logf(Level::kError, "SetUp error: {}", logged.error().text);
    return logged;
  }
  if (configured_) configured_(CommonConfig);
  if (Status built = setupHttpServer(); !built) {
    logging::Logf(Level::kError, "SetUp error: {}", built.error().text);
    return built;
  }
  unpackConfig();
  logging::Log(Level::kInfo, "Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = options_.scrape_uri;
  return {};
}

// Reads the options; help, hidden options and errors end the process here.
void Server::parseCommandLine() {
  cli::ParseOutcome parsed = cli::ParseCommandLine(args_, cli::Environment::OfProcess(Version));
  if (const auto* exit = std::get_if<cli::Exit>(&parsed)) cli::CarryOut(*exit);
  options_ = std::move(std::get<cli::Options>(parsed));
  cli::CheckParsedOptions(options_);
}

// Lays the configuration file over the defaults; never fails.
void Server::loadConfig() {
  config::LoadConfig(options_.config, CommonConfig);
}

// Moves logging into the rotating log file. A size that does not parse is still reported on
// standard error, since the log file is not set up yet.
Status Server::setupLog() {
  const config::LoggerConfig& settings = CommonConfig.Logging;
  Result<int64_t> max_size = logging::ParseMaxSize(settings.MaxSize);
  if (!max_size) {
    logging::Logf(Level::kError, "Parsing log size failed: {}", max_size.error().text);
    return max_size.error();
  }
  auto rotator =
      std::make_shared<logging::FileRotator>(settings.LogPath, *max_size, settings.MaxAge);
  logging::Init(logging::RotatorOutput(std::move(rotator)), settings.Level);
  if (!descriptor_limit_.error.empty()) {
    logging::Logf(Level::kDebug, "Open files limit: {} (not raised: {})", descriptor_limit_.soft,
                  descriptor_limit_.error);
  } else if (descriptor_limit_.raised_from) {
    logging::Logf(Level::kDebug, "Open files limit: {} (raised from {})", descriptor_limit_.soft,
                  *descriptor_limit_.raised_from);
  } else {
    logging::Logf(Level::kDebug, "Open files limit: {}", descriptor_limit_.soft);
  }
  return {};
}

// With --use_ratelimit, appends the rate-limit middleware to handlers. A limiter that cannot be
// built leaves the chain as it is: the process serves without limit rather than refusing all.
void Server::setupRateLimit() {
  if (!options_.use_ratelimit) return;
  auto limiter = endpoints::NewRateLimiter(options_.rate_limit_interval, options_.rate_limit_size);
  if (!limiter) {
    logging::Logf(Level::kError, "ratelimit middleware init error: {}", limiter.error().text);
    return;
  }
  handlers.push_back(endpoints::RateLimitMiddleware(std::move(*limiter)));
}

// Reads the scrape settings; a failure is logged and the defaults stay.
void Server::unpackConfig() {
  if (Status unpacked = config::Unpack(options_.config, ExporterConfig); !unpacked) {
    logging::Log(Level::kError, "Failed to unpack config: " + unpacked.error().text);
    logging::Log(Level::kInfo, "Use default config");
  }
}

// The connection limits of the "http" settings, the cap lowered to what the open-files limit
// leaves room for.
http::HttpServer::Options Server::httpOptions() const {
  const config::HttpConfig& settings = CommonConfig.Http;
  auto milliseconds = [](std::chrono::nanoseconds duration) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  };
  http::HttpServer::Options options;
  options.limits.read_header_timeout = milliseconds(settings.ReadHeaderTimeout);
  options.limits.idle_timeout = milliseconds(settings.IdleTimeout);
  options.limits.write_timeout = milliseconds(settings.WriteTimeout);
  // A zero or negative handshake timeout leaves the default.
  const std::chrono::nanoseconds handshake =
      CommonConfig.TLSHandshakeTimeout > std::chrono::nanoseconds::zero()
          ? CommonConfig.TLSHandshakeTimeout
          : config::DefaultConfig().TLSHandshakeTimeout;
  options.limits.handshake_timeout = std::chrono::ceil<std::chrono::milliseconds>(handshake);
  const auto wanted = static_cast<uint64_t>(std::max<int64_t>(settings.MaxConnections, 1));
  // A limit that could not be read caps nothing.
  options.max_connections =
      descriptor_limit_.soft == 0 ? wanted : service::ConnectionCap(wanted, descriptor_limit_.soft);
  if (options.max_connections < wanted) {
    logging::Logf(Level::kDebug, "Open connections limited to {}: the open files limit is {}",
                  options.max_connections, descriptor_limit_.soft);
  }
  options.max_connections_per_address =
      static_cast<size_t>(std::max<int64_t>(settings.MaxConnectionsPerAddress, 1));
  options.max_request_bytes_in_flight =
      static_cast<size_t>(std::max<int64_t>(settings.MaxRequestBytesInFlight, 0));
  return options;
}

// In the order of its lines: the routes, the access layer, the listeners, then the server.
Status Server::setupHttpServer() {
  if (Status valid = ValidateMetricsPath(CommonConfig.MetricsPath); !valid) return valid;

  endpoints::RegisterPrometheus(*promReg);
  // Only the HTTP server keeps the router: the metrics handler's workers post answers to the
  // server's I/O, so they must not outlive it.
  auto router = std::make_shared<http::Router>();
  // With the exporter's own figures on, every answer is counted; registered after the collectors
  // the configured hook added, so they come last in a gather.
  std::shared_ptr<endpoints::HttpMetrics> http_metrics;
  if (CommonConfig.ExporterMetrics) {
    http_metrics = std::make_shared<endpoints::HttpMetrics>();
    metrics::GlobalRegistry().Register(http_metrics);
  }
  if (Status added = addScrapeRoutes(*router, http_metrics); !added) return added;
  setupRateLimit();

  http::HttpServer::Options http_options = httpOptions();
  if (Status opened = setupAccessLayer(http_options); !opened) return opened;
  auto listening = announceListeners(http_options);
  if (!listening) return listening.error();
  const auto& [address, served] = *listening;

  http_options.on_serving = [this, served = served] { notifier_.Ready("Serving on " + served); };
  http_options.heartbeat = notifier_.watchdog_interval();
  http_options.on_heartbeat = [this] { notifier_.Watchdog(); };
  auto http = std::make_unique<http::HttpServer>(
      address, RequestChain(router, handlers, web_config_, http_metrics), std::move(http_options));
  if (Status added = addPageRoutes(*router); !added) return added;

  server = std::move(http);
  logging::Logf(Level::kInfo, "Server is running on {}", address);
  return {};
}

Status Server::addScrapeRoutes(http::Router& router,
                               std::shared_ptr<endpoints::HttpMetrics> http_metrics) {
  const config::ScrapeConfig& scrape = CommonConfig.Scrape;
  auto metrics = std::make_shared<endpoints::MetricsHandler>(
      promReg,
      endpoints::MetricsHandler::Limits{
          .max_gathers = static_cast<size_t>(std::max<int64_t>(scrape.MaxGathers, 1)),
          .max_waiting = static_cast<size_t>(std::max<int64_t>(scrape.MaxWaiting, 1)),
          .default_timeout = std::max(
              std::chrono::milliseconds(1),
              std::chrono::duration_cast<std::chrono::milliseconds>(scrape.DefaultTimeout)),
          .deadline_offset =
              std::chrono::duration_cast<std::chrono::milliseconds>(scrape.TimeoutOffset),
      });
  http::Handler scrapes = [metrics](const http::HttpRequest& request,
                                    const http::ResponseWriter& writer) {
    metrics->ServeHTTP(request, writer);
  };
  if (http_metrics)
    scrapes = endpoints::InFlightHandler(std::move(http_metrics), std::move(scrapes));
  if (Status added = router.Handle(CommonConfig.MetricsPath, std::move(scrapes)); !added) {
    return added;
  }
  return router.Handle(
      "/healthz", [this](const http::HttpRequest& request, const http::ResponseWriter& writer) {
        healthzHandler(request, writer);
      });
}

// The web configuration, when one is named: TLS and logins in front of every route.
Status Server::setupAccessLayer(http::HttpServer::Options& http_options) {
  if (CommonConfig.WebConfigFile.empty()) return {};
  auto web = access::WebConfigWatcher::Open(CommonConfig.WebConfigFile);
  if (!web) return unitscope::Error{"Failed to load web config file: " + web.error().text};
  web_config_ = std::move(*web);
  if (web_config_->Tls()) {
    http_options.tls = [web = web_config_] { return web->Current()->tls; };
    if (CommonConfig.ExporterMetrics) {
      metrics::GlobalRegistry().Register(std::make_shared<endpoints::CertificateMetrics>(
          [web = web_config_] { return web->Current()->certificate_not_after; }));
    }
  }
  return {};
}

// Where the server listens, as the start-up line says it: the configured address, or the
// sockets the service manager passed, which then go to the options.
Result<std::pair<std::string, std::string>> Server::announceListeners(
    http::HttpServer::Options& http_options) {
  // Reported here rather than where they were taken: in the log file, in set-up's order.
  if (!passed_) return passed_.error();
  const char* scheme = http_options.tls ? "https" : "http";
  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::string served = fmt::format("{}://{}", scheme, address);
  if (*passed_) {
    address = service::DescribeListeners(**passed_, "");
    served = service::DescribeListeners(**passed_, scheme);
  }
  std::fputs(fmt::format("Listening and serving {} on [{}]\n", Name, served).c_str(), stdout);
  std::fflush(stdout);
  if (*passed_) http_options.passed = std::move(**passed_);
  return std::pair{std::move(address), std::move(served)};
}

Status Server::addPageRoutes(http::Router& router) {
  auto landing = endpoints::NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!landing) {
    logging::Logf(Level::kError, "Failed to create landing page: {}", landing.error().text);
    return landing.error();
  }
  auto page = std::make_shared<const endpoints::LandingPageHandler>(std::move(*landing));
  if (Status added = router.Handle(
          "/", [page](const http::HttpRequest& request,
                      const http::ResponseWriter& writer) { page->ServeHTTP(request, writer); });
      !added) {
    return added;
  }
  auto icon = std::make_shared<const endpoints::favicon>();
  return router.Handle(
      "/favicon.ico", [icon](const http::HttpRequest& request, const http::ResponseWriter& writer) {
        icon->ServeHTTP(request, writer);
      });
}

Status Server::Run() {
  // Subscribed before the watcher thread exists, so a signal from now on is never missed.
  service::SubscribeSignals();
  std::thread([this] {
    service::HandleSignals([this] { Exit(); }, [this] { ReloadOnSignal(); });
  }).detach();
  // A scrape's memory is kept for the next one of a burst; after half a minute without one it
  // goes back to the system, and so does what a flood of clients left.
  trimmer_ = std::make_unique<MemoryTrimmer>(MemoryTrimmer::Settings{
      .quiet = std::chrono::seconds(30),
      .check = std::chrono::seconds(5),
      .least_free = 4 << 20,
  });
  logging::Logf(Level::kInfo, "{} sucessfully setup. SetUp running.", Name);
  logging::Logf(Level::kInfo, "Runing  {}", Name);
  Status served = server->ListenAndServe();
  if (served.ok() || http::HttpServer::IsServerClosed(served)) return {};
  logging::Logf(Level::kError, "ListenAndServe Error: {}\n", served.error().text);
  return served;
}

void Server::Stop() {
  notifier_.Stopping();
  logging::Log(Level::kInfo, "Stopping Server");
  logging::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  Status stopped = server ? server->Shutdown(deadline) : Status{};
  if (stopped.ok()) {
    logging::Log(Level::kInfo, "Server gracefully stopped");
  } else if (std::chrono::steady_clock::now() >= deadline) {
    logging::Log(Level::kWarning, "Server shutdown timed out");
  } else {
    logging::Logf(Level::kError, "Server Shutdown Error: {}", stopped.error().text);
  }
  if (web_config_) web_config_->Stop();
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal->Close(); });
}

Status Server::ReloadWebConfig() {
  if (!web_config_) return {};
  return web_config_->Reload();
}

// Only the web configuration and the files it names change while the process runs.
void Server::ReloadOnSignal() {
  Status reloaded;
  try {
    reloaded = ReloadWebConfig();
  } catch (const std::exception& error) {
    reloaded = unitscope::Error{error.what()};
  }
  if (!reloaded) {
    logging::Logf(Level::kError, "Reloading web configuration failed, keeping the old one: {}",
                  reloaded.error().text);
  }
}

void Server::healthzHandler(const http::HttpRequest& request,
                            const http::ResponseWriter& writer) const {
  http::HttpResponse response;
  response.Set("Content-Type", "application/json");
  try {
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["message"] = fmt::format("{} is running normally.", Name);
    response.body = body.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    logging::LogWithFields(
        {{"method", request.method}, {"path", request.path}, {"error", unitscope::Error{e.what()}}},
        Level::kError, "Failed to encode healthz response");
    http::ReplyPlainError(response, 500, "Internal Server Error");
  }
  writer.Send(std::move(response));
}

Status Run(std::string name, std::string version, std::vector<std::string> args,
           ConfiguredHook configured) {
  service::IgnoreBrokenPipes();
  logging::Logger::Instance().InitDefault();
  if (version.empty()) version = "1.0.0";
  auto registry = std::make_shared<metrics::PrometheusRegistry>();
  auto exit_signal = std::make_shared<service::OneShotEvent>();
  // Never destroyed, like the logger: the process ends right after Run returns, and tearing the
  // HTTP server down would wait for requests that a timed-out shutdown leaves running.
  static Server* const server =
      std::make_unique<Server>(name, version, config::DefaultConfig(), registry, exit_signal,
                               std::move(args), std::move(configured))
          .release();

  logging::Logf(Level::kInfo, "{} version: {}\n", name, version);
  if (Status set_up = server->SetUp(); !set_up) {
    logging::Logf(Level::kError, "SetUp error: {}", set_up.error().text);
    return set_up;
  }

  std::thread([] {
    Status ran = server->Run();
    if (!ran) {
      logging::Logf(Level::kError, "Run error: {}", ran.error().text);
      std::lock_guard lock(server->errorMu);
      server->Error = ran.error();
    }
    server->Exit();
  }).detach();

  server->ExitSignal->Wait();
  server->Stop();
  logging::Log(Level::kInfo, "Exit exporter server completed");
  std::lock_guard lock(server->errorMu);
  if (server->Error) return *server->Error;
  return {};
}

}  // namespace unitscope::server
