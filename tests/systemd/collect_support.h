#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/collector.h"
#include "metrics/encoder.h"
#include "metrics/global_registry.h"
#include "metrics/prometheus_registry.h"
#include "support/fake_service.h"
#include "support/golden.h"
#include "support/recording_sink.h"
#include "support/test_bus.h"
#include "systemd/bus.h"

namespace unitscope::systemd::testing {

// A private bus with the fake service on it.
class FakeBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  // Starts the fake with the scenario; the test fails if it does not come up.
  void Serve(const nlohmann::json& scenario) {
    fake_.reset();  // it owns the names the next one asks for
    fake_ = std::make_unique<test::FakeService>(scenario, bus_.dir());
    ASSERT_TRUE(fake_->ok()) << fake_->error();
  }

  // The manager connection the process makes, except that a root test process must never fall
  // back to the machine's own systemd.
  BusTarget ManagerConnection(std::chrono::microseconds timeout = kCallTimeout) const {
    return BusTarget{{}, "unix:path=" + bus_.dir() + "/no-private", timeout};
  }

  test::TestBus bus_;
  std::unique_ptr<test::FakeService> fake_;
};

// One collection of one collector, with what it printed on standard output and told its sink.
struct Collected {
  // "label1,label2" (or "" without labels) -> value
  std::map<std::string, double> samples;
  std::vector<std::string> lines;
  metrics::Outcome outcome = metrics::Outcome::kSucceeded;
};

inline Collected CollectOnce(metrics::Metric& metric,
                             metrics::SampleSink::Clock::time_point deadline =
                                 metrics::SampleSink::Clock::time_point::max()) {
  metrics::testing::RecordingSink stream;
  stream.deadline = deadline;
  ::testing::internal::CaptureStdout();
  metric.Collect(stream);
  const std::string out = ::testing::internal::GetCapturedStdout();
  Collected collected;
  collected.outcome = stream.outcome;
  for (const auto& sample : stream.samples) {
    std::string key;
    for (size_t i = 0; i < sample.label_values.size(); ++i) {
      key += i ? "," : "";
      key += sample.label_values[i];
    }
    collected.samples[key] = sample.value;
  }
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) collected.lines.push_back(line);
  return collected;
}

// One whole scrape of the registry, in the text format.
inline std::string ScrapeText(std::shared_ptr<metrics::Registry> registry) {
  metrics::PrometheusRegistry prometheus;
  EXPECT_TRUE(prometheus.Register(std::move(registry)).ok());
  auto families = prometheus.Gather();
  EXPECT_TRUE(families.ok()) << families.error().text;
  std::string text;
  if (families.ok()) metrics::EncodeText(*families, text);
  return text;
}

using test::ExpectGolden;

}  // namespace unitscope::systemd::testing
