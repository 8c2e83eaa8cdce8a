#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/desc.h"
#include "metrics/sample.h"

namespace unitscope::metrics {

// What every collector holds about its family. Built once, read only afterwards.
struct baseMetrics {
  std::vector<std::string> labels;
  std::shared_ptr<const Desc> desc;

  // Builds the descriptor; an invalid name is a programming error and stops the process.
  static std::shared_ptr<const baseMetrics> New(std::string name, std::string help,
                                                std::vector<std::string> labels);

  // Emits one gauge sample. A sample that cannot be built is a programming error and stops the
  // process.
  void collect(SampleSink& sink, std::span<const std::string_view> label_values,
               double value) const;
  void collect(SampleSink& sink, std::initializer_list<std::string_view> label_values,
               double value) const {
    collect(sink, std::span<const std::string_view>(label_values.begin(), label_values.size()),
            value);
  }
};

}  // namespace unitscope::metrics
