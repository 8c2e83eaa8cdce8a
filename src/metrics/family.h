#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/desc.h"
#include "metrics/sample.h"

namespace unitscope::metrics {

// One gathered metric family: samples sorted, label pairs in exposition order.
struct LabelPair {
  std::string_view name;  // points into a descriptor the family keeps alive
  std::string value;
};

struct FamilySample {
  std::vector<LabelPair> labels;  // sorted by label name, as the Prometheus clients expose them
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  Kind kind = Kind::kGauge;
  std::vector<FamilySample> samples;
  // The descriptors whose label names the samples point to: one copy of each name per family,
  // not one per sample.
  std::vector<std::shared_ptr<const Desc>> descs = {};
};

}  // namespace unitscope::metrics
