/*
 * Checks the helpers that turn doubles into text and text into doubles or unsigned integers, and
 * those that validate and quote UTF-8. Most tests walk a table whose rows pair an input with its
 * exact result, so a change in behaviour shows up as the rows it breaks. For the parsers,
 * std::nullopt means that the whole text must be refused, not read up to the first bad character.
 */
#include "common/go_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace unitscope {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

// The rows fix where plain notation ends: 999999 and 0.0001 stay plain, while 1e6 and 0.00001 take
// an exponent. The exponent has a sign and at least two digits, so 2.5e-5 gives "2.5e-05" and
// 1e100 keeps its three.
TEST(FloatFormatTest, WritesShortestDigitsLikeGo) {
  const FloatCase cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {-999999, "-999999"},
      {-1e6, "-1e+06"},
      {2.5e-5, "2.5e-05"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1700000000.5, "1.7000000005e+09"},
      {4294967295, "4.294967295e+09"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {-0.00001234, "-1.234e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // Comparing text matters here: as numbers, -0.0 equals 0 and NaN does not even equal itself.
    EXPECT_EQ(FormatFloat(c.value), c.text) << "value " << c.text;
  }
}

TEST(FloatFormatTest, AppendsToWhatIsThere) {
  std::string out = "x ";
  AppendFloat(out, 2.25);
  EXPECT_EQ(out, "x 2.25");
}

// A double cannot hold 18446744073709551615; text and literal both round to 2^64 and so compare
// equal. "1e400" is beyond the range of a double and must give no value, not infinity.
TEST(ParseNumberTest, ReadsDecimalFloatsOnly) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"0", 0.0},
      {"1500000", 1500000.0},
      {"-2.5", -2.5},
      {"+3", 3.0},
      {".5", 0.5},
      {"2e6", 2e6},
      {"18446744073709551615", 18446744073709551615.0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFloat(c.text), c.value) << '"' << c.text << '"';
}

// UINT64_MAX is taken and the next number refused, so overflow must not wrap to 0. Even "+1" is
// refused, though ParseFloat takes "+3".
TEST(ParseNumberTest, ReadsUnsignedDecimalsOnly) {
  const struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x1", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUint(c.text), c.value) << '"' << c.text << '"';
}

TEST(Utf8Test, ValidatesWellFormedText) {
  const struct {
    // A std::string, because one row holds a NUL byte and gives its length, 6; a C string would
    // end after "nul".
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"sshd.service", true},
      {"gr\xc3\xbc\xc3\x9f", true},       // "grüß"
      {"\xe2\x82\xac", true},             // euro sign
      {"\xf0\x9f\x98\x80", true},         // emoji, four bytes
      {"\xff", false},                    // never part of UTF-8
      {"a\x80", false},                   // lone continuation byte
      {"\xc3", false},                    // truncated
      {"\xc0\xaf", false},                // overlong "/"
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xe2\x82", false},                // truncated three-byte form
      {std::string("nul\0ok", 6), true},  // NUL is a valid character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << GoQuote(c.text);
  }
}

TEST(Utf8Test, QuotesLikeGo) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\ae\bf\fg\vh", R"("a\nb\tc\rd\ae\bf\fg\vh")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoQuote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace unitscope
