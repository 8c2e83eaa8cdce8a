#pragma once

#include <memory>
#include <vector>

#include "common/result.h"
#include "metrics/collector.h"
#include "metrics/family.h"

namespace unitscope::metrics {

// The registry that the metrics handler gathers from. Created empty: no collectors of its own.
class PrometheusRegistry {
 public:
  Status Register(std::shared_ptr<Collector> collector);

  // Runs the collectors on a collection thread of its own while this thread consumes the sample
  // stream; groups samples into families, sorts families by name and samples by label values,
  // and checks the whole gather. Any inconsistency makes the result an error.
  Result<std::vector<Family>> Gather() const;

 private:
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace unitscope::metrics
