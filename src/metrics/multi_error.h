#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace unitscope::metrics {

// Several errors reported as one, in the order they occurred.
class MultiError {
 public:
  void Add(Error error) { errors_.push_back(std::move(error)); }
  bool empty() const { return errors_.empty(); }
  size_t size() const { return errors_.size(); }

  // One error stands for itself; several read "N error(s) occurred:" and one "\n* text" each.
  Error ToError() const;

 private:
  std::vector<Error> errors_;
};

}  // namespace unitscope::metrics
