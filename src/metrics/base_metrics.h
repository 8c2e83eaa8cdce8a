#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/desc.h"
#include "metrics/sample_stream.h"

namespace unitscope::metrics {

// What every collector holds about its family. Built once, read only afterwards.
struct baseMetrics {
  std::vector<std::string> labels;
  std::shared_ptr<const Desc> desc;

  // Builds the descriptor; an invalid name is a programming error and stops the process.
  static std::shared_ptr<const baseMetrics> New(std::string name, std::string help,
                                                std::vector<std::string> labels);

  // Emits one gauge sample; it refers to `desc` without owning it, so it must not outlive this.
  // A sample that cannot be built is a programming error and stops the process.
  void collect(SampleStream& sink, LabelValues label_values, double value) const;
  void collect(SampleBatch& sink, LabelValues label_values, double value) const;

 private:
  std::shared_ptr<const Desc> Borrowed() const;
};

}  // namespace unitscope::metrics
