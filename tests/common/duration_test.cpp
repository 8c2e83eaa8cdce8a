#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace unitscope {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDurationTest, ReadsGoDurations) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"1ms", 1'000'000},
      {"1.5s", kSecond * 3 / 2},
      {".5s", kSecond / 2},
      {"1.s", kSecond},
      {"2m30s", 150 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"168h", 604800 * kSecond},
      {"-1.5h", -5400 * kSecond},
      {"1h1h", 7200 * kSecond},
      {"0.000000001s", 1},
      {"0.0000000009s", 0},
      {"1.00000000000000000000000000001s", kSecond},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().text;
    EXPECT_EQ(parsed->count(), c.ns) << c.text;
  }
}

TEST(ParseDurationTest, RefusesMalformedAndOverflowingText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1", "missing unit in duration \"1\""},
      {"30", "missing unit in duration \"30\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"1\xffs", "unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"--1s", "invalid duration \"--1s\""},
      {"1.2.3s", "missing unit in duration \"1.2.3s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"9223372036854775808ns9223372036854775808ns",
       "invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << parsed->count();
    EXPECT_EQ(parsed.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace unitscope
