#pragma once

#include <chrono>
#include <map>
#include <string>

#include "logging/level.h"

namespace unitscope::logging {

using Fields = std::map<std::string, std::string>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

}  // namespace unitscope::logging
