#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/encoder.h"
#include "metrics/prometheus_registry.h"
#include "metrics/registry.h"
#include "metrics/sample_stream.h"

namespace unitscope::systemd::testing {

// One collection of one collector, with what it printed on standard output.
struct Collected {
  // "label1,label2" (or "" without labels) -> value
  std::map<std::string, double> samples;
  std::vector<std::string> lines;
};

inline Collected CollectOnce(metrics::Metric& metric) {
  metrics::SampleStream stream(4096);
  ::testing::internal::CaptureStdout();
  metric.Collect(stream);
  const std::string out = ::testing::internal::GetCapturedStdout();
  stream.Close();
  Collected collected;
  while (auto sample = stream.Next()) {
    std::string key;
    for (size_t i = 0; i < sample->label_values.size(); ++i) {
      key += (i ? "," : "") + sample->label_values[i];
    }
    collected.samples[key] = sample->value;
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

// Compares with a golden file; UNITSCOPE_UPDATE_GOLDEN=1 rewrites it instead.
inline void ExpectGolden(const std::string& text, const std::string& path) {
  if (std::getenv("UNITSCOPE_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << text;
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << path;
}

}  // namespace unitscope::systemd::testing
