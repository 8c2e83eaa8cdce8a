#pragma once

#include <chrono>
#include <string>

namespace unitscope::server {

// IMF-fixdate, as in "Date" headers: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace unitscope::server
