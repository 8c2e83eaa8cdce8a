#include "metrics/base_metrics.h"

#include "metrics/sample.h"

namespace unitscope::metrics {

std::shared_ptr<const baseMetrics> baseMetrics::New(std::string name, std::string help,
                                                    std::vector<std::string> labels) {
  auto desc = NewDesc(std::move(name), std::move(help), labels);
  if (!desc) Fatal(desc.error().text);
  return std::make_shared<const baseMetrics>(baseMetrics{std::move(labels), std::move(*desc)});
}

std::shared_ptr<const Desc> baseMetrics::Borrowed() const {
  // Borrowed, not shared: the collector holding this outlives every gather of its samples, and a
  // use count changed per sample on both the collection and the gather thread costs more than
  // building the sample.
  return std::shared_ptr<const Desc>(std::shared_ptr<const Desc>(), desc.get());
}

void baseMetrics::collect(SampleStream& sink, LabelValues label_values, double value) const {
  auto sample = NewConstSample(Borrowed(), Kind::kGauge, std::move(label_values), value);
  if (!sample) Fatal(sample.error().text);
  sink.Emit(std::move(*sample));
}

void baseMetrics::collect(SampleBatch& sink, LabelValues label_values, double value) const {
  // The check NewConstSample makes, without building the sample twice.
  if (label_values.size() != desc->labels.size()) {
    Fatal(NewConstSample(desc, Kind::kGauge, std::move(label_values), value).error().text);
  }
  sink.Add(Borrowed(), Kind::kGauge, std::move(label_values), value);
}

}  // namespace unitscope::metrics
