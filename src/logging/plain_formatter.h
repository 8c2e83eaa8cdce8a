#pragma once

#include <string>

#include "logging/entry.h"

namespace unitscope::logging {

// The pre-configuration line form: key=value pairs, or coloured on a terminal. No time.
class PlainFormatter {
 public:
  explicit PlainFormatter(bool terminal) : terminal_(terminal) {}
  std::string Format(const Entry& entry) const;

 private:
  bool terminal_;
};

// A value as it stands when it needs no quotes, else quoted with escapes.
std::string QuotePlainValue(const std::string& value);

}  // namespace unitscope::logging
