#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/web_config_watcher.h"
#include "cli/options.h"
#include "common/memory_trimmer.h"
#include "common/result.h"
#include "config/config.h"
#include "endpoints/http_metrics.h"
#include "endpoints/middleware.h"
#include "http/http_server.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "metrics/prometheus_registry.h"
#include "service/descriptor_limit.h"
#include "service/service_notifier.h"
#include "service/signals.h"
#include "service/socket_activation.h"

namespace unitscope::server {

// Called once during set-up, with the settings from the configuration file, as soon as logging
// writes to its file: where the program registers what depends on those settings.
using ConfiguredHook = std::function<void(const config::Config&)>;

// The service: its settings, the Prometheus registry, the HTTP server and the exit signal, for
// the whole life of the process.
class Server {
 public:
  Server(std::string name, std::string version, config::Config config,
         std::shared_ptr<metrics::PrometheusRegistry> registry,
         std::shared_ptr<service::OneShotEvent> exit_signal, std::vector<std::string> args = {},
         ConfiguredHook configured = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds everything that serving needs; nothing listens yet.
  Status SetUp();
  // Starts the signal watcher, then serves until shut down (success) or the listener fails.
  Status Run();
  // Graceful shutdown of the HTTP server, one second at most, then of the web configuration's
  // checks.
  void Stop();
  // Closes ExitSignal; only the first call, from whichever thread, does it.
  void Exit();

  // Re-reads the web configuration file and the files it names now (for a reload signal); a
  // failure is logged and returned, and the configuration in force stays. Nothing without one.
  Status ReloadWebConfig();
  // What SIGHUP does: ReloadWebConfig, whose failure is logged once more, as a reload's.
  void ReloadOnSignal();

  void healthzHandler(const http::HttpRequest& request, const http::ResponseWriter& writer) const;

  // The settings as SetUp left them.
  const config::Config& common_config() const { return CommonConfig; }
  const config::Settings& exporter_config() const { return ExporterConfig; }

 private:
  // Drives the whole life of one Server and reads the error its serving task left.
  friend Status Run(std::string name, std::string version, std::vector<std::string> args,
                    ConfiguredHook configured);

  std::string Name;
  std::string Version;
  config::Config CommonConfig;
  std::shared_ptr<metrics::PrometheusRegistry> promReg;
  std::vector<endpoints::HandlerFunc> handlers;
  std::shared_ptr<service::OneShotEvent> ExitSignal;
  // Written by the HTTP server task, read by the main task; errorMu guards it because a listener
  // failure and a signal may end serving at the same moment.
  std::optional<unitscope::Error> Error;
  mutable std::mutex errorMu;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<http::HttpServer> server;
  // Set up before the HTTP server; nothing when no web configuration file is named.
  std::shared_ptr<access::WebConfigWatcher> web_config_;

  // The steps of SetUp, in order.
  void parseCommandLine();
  void loadConfig();
  Status setupLog();
  Status setupHttpServer();
  Status addScrapeRoutes(http::Router& router,
                         std::shared_ptr<endpoints::HttpMetrics> http_metrics);
  Status setupAccessLayer(http::HttpServer::Options& http_options);
  // The address and the "scheme://address" the start-up line names.
  Result<std::pair<std::string, std::string>> announceListeners(
      http::HttpServer::Options& http_options);
  Status addPageRoutes(http::Router& router);
  http::HttpServer::Options httpOptions() const;
  void setupRateLimit();
  void unpackConfig();

  // The process arguments without the program path's role: args_[0] is argv[0].
  std::vector<std::string> args_;
  cli::Options options_;
  ConfiguredHook configured_;
  service::DescriptorLimit descriptor_limit_;
  // The sockets of socket activation, taken first thing in SetUp.
  Result<std::optional<std::vector<http::PassedListener>>> passed_ =
      std::optional<std::vector<http::PassedListener>>();
  service::ServiceNotifier notifier_;
  std::unique_ptr<MemoryTrimmer> trimmer_;
};

// The handler every request runs through, its layers from the outside in; the order decides
// what each layer sees:
//   1. `counted` (the exporter's own figures, when on) counts every answer given below it, 401,
//      429 and 503 included, by status code and the route the path falls under;
//   2. `web` (a web configuration file) adds its headers to every answer and checks the login
//      before anything else is spent on the request (401, or 503 when bcrypt cannot take the
//      login in time);
//   3. the middlewares (the rate limiter's 429), which only logged-in requests reach;
//   4. the router (redirects of unclean paths) and the route it picks.
http::Handler RequestChain(std::shared_ptr<const http::Router> router,
                           std::vector<endpoints::HandlerFunc> middlewares,
                           std::shared_ptr<access::WebConfigWatcher> web,
                           std::shared_ptr<endpoints::HttpMetrics> counted);

// Refuses a metrics path that is empty, relative, or taken by another route.
Status ValidateMetricsPath(const std::string& path);

// The run function: sets up, serves until a signal or a serving failure, stops. Called once per
// process; the process should end right after it returns.
Status Run(std::string name, std::string version, std::vector<std::string> args,
           ConfiguredHook configured = {});

}  // namespace unitscope::server
