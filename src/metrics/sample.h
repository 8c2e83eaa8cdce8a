#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "metrics/desc.h"

namespace unitscope::metrics {

enum class Kind { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped", as the text format names the type.
const char* KindName(Kind kind);

// One constant sample, without timestamp. Label values follow the descriptor's label order.
struct Sample {
  std::shared_ptr<const Desc> desc;
  Kind kind = Kind::kGauge;
  std::vector<std::string> label_values;
  double value = 0;
};

// Refuses label values that do not fit the descriptor.
Result<Sample> NewConstSample(std::shared_ptr<const Desc> desc, Kind kind,
                              std::vector<std::string> label_values, double value);

}  // namespace unitscope::metrics
