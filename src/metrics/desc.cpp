/*
 * Builds metric family descriptors from checked names: NewDesc stops at the first bad metric name,
 * bad label name or repeated label and returns that error instead of a descriptor.
 */
#include "metrics/desc.h"

#include <set>

namespace unitscope::metrics {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool IsValidMetricName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit may not come first: node1 passes, 1node does not.
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(const std::string& name) {
  // Prometheus reserves label names starting with two underscores for internal use; a single one
  // passes. Unlike in metric names, a colon is refused below.
  if (name.empty() || name.rfind("__", 0) == 0) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

Result<std::shared_ptr<const Desc>> NewDesc(std::string name, std::string help,
                                            std::vector<std::string> labels) {
  if (!IsValidMetricName(name)) return Error{"\"" + name + "\" is not a valid metric name"};
  std::set<std::string> seen;
  for (const auto& label : labels) {
    if (!IsValidLabelName(label)) return Error{"\"" + label + "\" is not a valid label name"};
    if (!seen.insert(label).second) return Error{"duplicate label names in \"" + name + "\""};
  }
  return std::make_shared<const Desc>(Desc{std::move(name), std::move(help), std::move(labels)});
}

}  // namespace unitscope::metrics
