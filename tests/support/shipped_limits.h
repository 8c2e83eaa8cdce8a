/*
 * Turns the default configuration into the limit structs that the metrics handler and the HTTP
 * server take, so that tests need no copies of those numbers. Both functions build a new default
 * configuration on each call and share no state.
 */
#pragma once

#include <chrono>
#include <cstddef>

#include "config/config.h"
#include "endpoints/metrics_handler.h"
#include "http/http_server.h"

namespace unitscope::test {

// The metrics handler's limits as a configuration without a `scrape` mapping sets them.
inline endpoints::MetricsHandler::Limits ShippedLimits() {
  const config::ScrapeConfig scrape = config::DefaultConfig().Scrape;
  return {
      .max_gathers = static_cast<size_t>(scrape.MaxGathers),
      .max_waiting = static_cast<size_t>(scrape.MaxWaiting),
      .default_timeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(scrape.DefaultTimeout),
      .deadline_offset =
          std::chrono::duration_cast<std::chrono::milliseconds>(scrape.TimeoutOffset),
  };
}

// The HTTP server's options as a configuration without an `http` mapping sets them.
inline http::HttpServer::Options ShippedHttpOptions() {
  const config::Config shipped = config::DefaultConfig();
  // Truncates toward zero: 1,500,000 ns becomes 1 ms, and a positive duration below 1 ms becomes
  // 0.
  auto milliseconds = [](std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  };
  // Fields not assigned below keep what default initialization of Options gives them.
  http::HttpServer::Options options;
  options.limits.read_header_timeout = milliseconds(shipped.Http.ReadHeaderTimeout);
  options.limits.idle_timeout = milliseconds(shipped.Http.IdleTimeout);
  options.limits.write_timeout = milliseconds(shipped.Http.WriteTimeout);
  // This timeout sits at the top level of the configuration, not under Http like its neighbours.
  options.limits.handshake_timeout = milliseconds(shipped.TLSHandshakeTimeout);
  options.max_connections = static_cast<size_t>(shipped.Http.MaxConnections);
  options.max_connections_per_address = static_cast<size_t>(shipped.Http.MaxConnectionsPerAddress);
  options.max_request_bytes_in_flight = static_cast<size_t>(shipped.Http.MaxRequestBytesInFlight);
  return options;
}

}  // namespace unitscope::test
