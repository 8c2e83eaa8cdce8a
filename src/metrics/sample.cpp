/*
 * Names sample kinds for the text format and builds constant samples, refusing a label value count
 * that differs from the descriptor's.
 */
#include "metrics/sample.h"

#include <fmt/format.h>

namespace unitscope::metrics {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kUntyped:
      return "untyped";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "untyped";
}

Result<Sample> NewConstSample(const Desc& desc, Kind kind,
                              std::span<const std::string_view> label_values, double value) {
  if (label_values.size() != desc.labels.size()) {
    return Error{fmt::format("inconsistent label cardinality: expected {} label values but got {}",
                             desc.labels.size(), label_values.size())};
  }
  return Sample{&desc, kind, label_values, value};
}

}  // namespace unitscope::metrics
