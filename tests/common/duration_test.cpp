#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace unitscope {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDurationTest, ReadsGoDurations) {
  struct Case {
    const char* text;
    int64_t nanoseconds;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1s", kSecond},
      {"1.5s", kSecond * 3 / 2},
      {"1.s", kSecond},
      {".5s", kSecond / 2},
      {"2m30s", 150 * kSecond},
      {"300ms", 300'000'000},
      {"-300ms", -300'000'000},
      {"+5s", 5 * kSecond},
      {"1h", 3600 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"10ns", 10},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"3h2m1.5s", (3 * 3600 + 2 * 60) * kSecond + kSecond * 3 / 2},
      {"1h1h", 7200 * kSecond},  // parts simply add up
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"1.000000001s", kSecond + 1},
      // Digits past what 63 bits hold are skipped, not an error.
      {"0.100000000000000000000000000000000000001s", 100'000'000},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().text;
    EXPECT_EQ(parsed->count(), c.nanoseconds) << c.text;
  }
}

TEST(ParseDurationTest, RefusesMalformedAndOutOfRangeTexts) {
  const std::string range =
      " is out of range: it must lie between -2562047h47m16.854775808s and "
      "2562047h47m16.854775807s";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"+-1s", "invalid duration \"+-1s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {" 1s", "invalid duration \" 1s\""},
      {"5", "missing unit in duration \"5\""},
      {"00", "missing unit in duration \"00\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1.5.5s", "missing unit in duration \"1.5.5s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {std::string("1\0s", 3), "unknown unit \"\\x00s\" in duration \"1\\x00s\""},
      {"1\xffs", "unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"10000000h", "duration \"10000000h\"" + range},
      {"-10000000h", "duration \"-10000000h\"" + range},
      {"9223372036854775808ns", "duration \"9223372036854775808ns\"" + range},
      {"-9223372036854775809ns", "duration \"-9223372036854775809ns\"" + range},
      {"99999999999999999999999s", "duration \"99999999999999999999999s\"" + range},
      {"2562047h47m16.854775808s", "duration \"2562047h47m16.854775808s\"" + range},
      {"5000000h5000000h", "duration \"5000000h5000000h\"" + range},
      // Two parts of 2^63 each: a sum that would wrap to zero in 64 bits.
      {"9223372036854775808ns9223372036854775808ns",
       "duration \"9223372036854775808ns9223372036854775808ns\"" + range},
      {"2562047.9h", "duration \"2562047.9h\"" + range},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << parsed->count();
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
}  // namespace unitscope
