/*
 * Callers check empty() first: with no errors this would still return an Error, reading "0
 * error(s) occurred:".
 */
#include "metrics/multi_error.h"

#include <fmt/format.h>

namespace unitscope::metrics {

Error MultiError::ToError() const {
  if (errors_.size() == 1) return errors_.front();
  std::string text = fmt::format("{} error(s) occurred:", errors_.size());
  for (const auto& error : errors_) {
    text += "\n* ";
    text += error.text;
  }
  return Error{std::move(text)};
}

}  // namespace unitscope::metrics
