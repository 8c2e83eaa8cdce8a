#pragma once

#include <memory>
#include <vector>

#include "metrics/desc.h"
#include "metrics/sample.h"

namespace unitscope::metrics {

using DescSink = std::vector<std::shared_ptr<const Desc>>;

// What the Prometheus registry gathers from.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(SampleSink& sink) = 0;
};

// A collector of the exporter's own ordered list.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(SampleSink& sink) = 0;
};

}  // namespace unitscope::metrics
