#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace unitscope::metrics {

// A metric family descriptor: name, help and the ordered variable label names.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> labels;
};

// Checks the metric name and label names against the exposition rules.
Result<std::shared_ptr<const Desc>> NewDesc(std::string name, std::string help,
                                            std::vector<std::string> labels);

bool IsValidMetricName(const std::string& name);
bool IsValidLabelName(const std::string& name);

}  // namespace unitscope::metrics
