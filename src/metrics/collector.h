#pragma once

#include <memory>
#include <string_view>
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
  // Emits the samples into the sink and tells it how the collection went
  // (SampleSink::NoteOutcome).
  virtual void Collect(SampleSink& sink) = 0;
  // The name the exporter's own per-collector figures give it (its family's); empty for a
  // collector those figures leave out.
  virtual std::string_view Name() const { return {}; }
  // True for a collector that waits on nothing outside the process (it reads the exporter's own
  // state): it still runs once the scrape's deadline has passed, so that a cut scrape still
  // reports how the exporter did. The others are then left out, cut by the deadline.
  virtual bool RunsPastDeadline() const { return false; }
};

}  // namespace unitscope::metrics
