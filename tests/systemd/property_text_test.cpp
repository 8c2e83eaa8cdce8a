/*
 * Table-driven checks of two text helpers, one that takes quotes off a value and one that turns a
 * count of microseconds in text form into seconds, or into nothing when the text doesn't parse.
 * Each row is an independent input and expected result, and the input is printed on a mismatch.
 */
#include "systemd/property_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace unitscope::systemd {
namespace {

// The lone quote is the edge case: it is both first and last character, yet must give an empty
// string. Quotes further in stay, escaped or not.
TEST(StripQuotes, RemovesAtMostOneQuoteAtEachEnd) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("/dev/watchdog0")", "/dev/watchdog0"},
      {R"("")", ""},
      {R"(")", ""},
      {R"(""x"")", R"("x")"},
      {"plain", "plain"},
      {R"("open)", "open"},
      {R"(close")", "close"},
      {R"("a\"b")", R"(a\"b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripQuotes(c.in), c.out) << c.in;
}

TEST(ParseMicroseconds, ReadsTheManagerTextForms) {
  const struct {
    const char* in;
    std::optional<double> seconds;
  } cases[] = {
      {"@t 1500000", 1.5},
      {"@t 0", 0.0},
      {"1500000", 1.5},
      {"t@ t 2000000", 2.0},
      {"@t 18446744073709551615", 18446744073709551615.0 / 1e6},
      {"", std::nullopt},
      {"@t ", std::nullopt},
      {"@t abc", std::nullopt},
      {"@t 12 34", std::nullopt},
      {"@t \t5", std::nullopt},
      {"\"12\"", std::nullopt},
      // Decimal only: the manager never writes these, and a number that reads as one is a fault.
      {"@t 0x10", std::nullopt},
      {"@t inf", std::nullopt},
      {"@t nan", std::nullopt},
      {"@t -5", -5e-6},
  };
  for (const auto& c : cases) {
    auto got = ParseMicroseconds(c.in);
    // Fatal, so that a value where none was expected never reaches the dereference of an empty
    // c.seconds below.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.in;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.in;
    }
  }
}

}  // namespace
}  // namespace unitscope::systemd
