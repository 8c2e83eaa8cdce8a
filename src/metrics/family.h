#pragma once

#include <string>
#include <vector>

#include "metrics/sample.h"

namespace unitscope::metrics {

// One gathered metric family: samples sorted, label pairs in exposition order.
struct LabelPair {
  std::string name;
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
};

}  // namespace unitscope::metrics
