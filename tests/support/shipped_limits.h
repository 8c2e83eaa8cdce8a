#pragma once

#include <chrono>
#include <cstddef>

#include "config/config.h"
#include "endpoints/metrics_handler.h"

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

}  // namespace unitscope::test
