#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/collector.h"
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

}  // namespace unitscope::systemd::testing
