#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/sample.h"

namespace unitscope::metrics::testing {

// A sample with a descriptor of its own, built without the checks of NewConstSample so that
// broken samples can be fed to the gather too.
inline Sample MakeSample(std::string name, std::string help, std::vector<std::string> labels,
                         std::vector<std::string> values, double value, Kind kind = Kind::kGauge) {
  auto desc =
      std::make_shared<const Desc>(Desc{std::move(name), std::move(help), std::move(labels)});
  return Sample{std::move(desc), kind, std::move(values), value};
}

// A Prometheus-side collector that runs a function; it may announce descriptors.
class FunctionCollector : public Collector {
 public:
  explicit FunctionCollector(std::function<void(SampleStream&)> collect,
                             std::vector<std::shared_ptr<const Desc>> descs = {})
      : collect_(std::move(collect)), descs_(std::move(descs)) {}
  void Describe(DescSink& sink) override { sink.insert(sink.end(), descs_.begin(), descs_.end()); }
  void Collect(SampleStream& sink) override { collect_(sink); }

 private:
  std::function<void(SampleStream&)> collect_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

// A collector that emits copies of fixed samples.
inline std::shared_ptr<Collector> Emitting(std::vector<Sample> samples) {
  return std::make_shared<FunctionCollector>([samples = std::move(samples)](SampleStream& sink) {
    for (const auto& sample : samples) sink.Emit(sample);
  });
}

// A collector of the exporter's own list that runs a function.
class FunctionMetric : public Metric {
 public:
  explicit FunctionMetric(std::function<void(SampleStream&)> collect)
      : collect_(std::move(collect)) {}
  void Collect(SampleStream& sink) override { collect_(sink); }

 private:
  std::function<void(SampleStream&)> collect_;
};

}  // namespace unitscope::metrics::testing
