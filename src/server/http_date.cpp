/*
 * Writes a time as an HTTP date in UTC to the whole second, independent of the locale.
 */
#include "server/http_date.h"

#include <ctime>

#include <fmt/format.h>

namespace unitscope::server {

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  // Names spelled out: the C library's would follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Weekday and month count from 0, matching the tables; the year counts from 1900, so 106 gives
  // 2006. Padding turns day 2 into "02".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace unitscope::server
