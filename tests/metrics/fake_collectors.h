#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/sample.h"
#include "support/recording_sink.h"

namespace unitscope::metrics::testing {

// A Prometheus-side collector that runs a function; it may announce descriptors.
class FunctionCollector : public Collector {
 public:
  explicit FunctionCollector(std::function<void(SampleSink&)> collect,
                             std::vector<std::shared_ptr<const Desc>> descs = {})
      : collect_(std::move(collect)), descs_(std::move(descs)) {}
  void Describe(DescSink& sink) override { sink.insert(sink.end(), descs_.begin(), descs_.end()); }
  void Collect(SampleSink& sink) override { collect_(sink); }

 private:
  std::function<void(SampleSink&)> collect_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

// A collector that emits fixed samples; it holds their descriptors as long as it lives.
inline std::shared_ptr<Collector> Emitting(std::vector<OwnedSample> samples) {
  return std::make_shared<FunctionCollector>([samples = std::move(samples)](SampleSink& sink) {
    for (const auto& sample : samples) sample.EmitInto(sink);
  });
}

// A collector of the exporter's own list that runs a function; with a name, the per-collector
// figures report it.
class FunctionMetric : public Metric {
 public:
  explicit FunctionMetric(std::function<void(SampleSink&)> collect, std::string name = {})
      : collect_(std::move(collect)), name_(std::move(name)) {}
  void Collect(SampleSink& sink) override { collect_(sink); }
  std::string_view Name() const override { return name_; }

 private:
  std::function<void(SampleSink&)> collect_;
  std::string name_;
};

}  // namespace unitscope::metrics::testing
