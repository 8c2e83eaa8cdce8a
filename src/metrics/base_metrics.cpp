#include "metrics/base_metrics.h"

#include <cstdio>
#include <cstdlib>

#include "metrics/sample.h"

namespace unitscope::metrics {
namespace {

[[noreturn]] void Die(const Error& error) {
  std::fprintf(stderr, "%s\n", error.text.c_str());
  std::abort();
}

}  // namespace

std::shared_ptr<const baseMetrics> baseMetrics::New(std::string name, std::string help,
                                                    std::vector<std::string> labels) {
  auto desc = NewDesc(std::move(name), std::move(help), labels);
  if (!desc) Die(desc.error());
  return std::make_shared<const baseMetrics>(baseMetrics{std::move(labels), std::move(*desc)});
}

void baseMetrics::collect(SampleStream& sink, std::vector<std::string> label_values,
                          double value) const {
  auto sample = NewConstSample(desc, Kind::kGauge, std::move(label_values), value);
  if (!sample) Die(sample.error());
  sink.Emit(std::move(*sample));
}

}  // namespace unitscope::metrics
