#pragma once

#include <string_view>

namespace unitscope::systemd {

// Writes a collector's failure line to standard output and flushes it. These lines are for the
// operator watching the process and never go to the log.
void PrintCollectorLine(std::string_view line);

}  // namespace unitscope::systemd
