/*
 * Builds a collector's descriptor once and its gauge samples on each call, passing any error text
 * to Fatal, so that collectors need no error path of their own.
 */
#include "metrics/base_metrics.h"

namespace unitscope::metrics {

std::shared_ptr<const baseMetrics> baseMetrics::New(std::string name, std::string help,
                                                    std::vector<std::string> labels) {
  // labels is copied here, not moved, because the struct built below keeps its own list.
  auto desc = NewDesc(std::move(name), std::move(help), labels);
  if (!desc) Fatal(desc.error().text);
  return std::make_shared<const baseMetrics>(baseMetrics{std::move(labels), std::move(*desc)});
}

void baseMetrics::collect(SampleSink& sink, std::span<const std::string_view> label_values,
                          double value) const {
  auto sample = NewConstSample(*desc, Kind::kGauge, label_values, value);
  if (!sample) Fatal(sample.error().text);
  sink.Emit(*sample);
}

}  // namespace unitscope::metrics
