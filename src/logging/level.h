#pragma once

#include <string_view>

namespace unitscope::logging {

// Most severe first; a message passes when its level is at most the logger's.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);       // "warning"
std::string_view UpperLevelName(Level level);  // "WARNING"

}  // namespace unitscope::logging
