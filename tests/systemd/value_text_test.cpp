/*
 * Checks the text forms of bus values in both directions: VariantText turns a typed Value into
 * text, while StripQuotes and ParseMicroseconds take such text apart again. The tests are tables
 * of inputs and expected results, walked by a loop that adds a row's text to the failure message.
 * Text and U64 build the leaf values, which the tables nest into arrays, structs, dictionaries and
 * variants.
 */
#include "systemd/value_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstdint>
#include <string>
#include <vector>

namespace unitscope::systemd {
namespace {

Value Text(std::string text) {
  return Value{"s", std::move(text)};
}
// The number is held as uint64_t whatever the type letter, so only the signature separates a 'y'
// of 1, printed "@y 0x1", from a 't' of 1.
Value U64(char type, uint64_t v) {
  return Value{std::string(1, type), v};
}

// Strings, including what the bus cannot carry (invalid UTF-8) or rarely does, are quoted as
// Go's strconv.Quote does.
TEST(VariantText, QuotesStringsLikeGo) {
  // The input is a std::string because a const char* would end at the NUL in the "\x00" row.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain /dev/watchdog0", R"("plain /dev/watchdog0")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xe6\x97\xa5\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(VariantText(Text(c.in)), c.out) << c.out;
}

// A type the text alone does not tell carries its signature, as the manager's text forms that
// the boot-stage and watchdog families parse ("@t 1500000").
TEST(VariantText, PrefixesAmbiguousTypesWithTheirSignature) {
  // A container's prefix covers its elements, hence "@ay [0x1]" with no inner "@y". An empty array
  // has no element to show its type, so it needs "@as []". Arrays keep their order ("b", "a"), but
  // dictionary entries given as z, a come out sorted by key.
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {U64('t', 1500000), "@t 1500000"},
      {U64('u', 7), "@u 7"},
      {U64('y', 1), "@y 0x1"},
      {Value{"b", true}, "true"},
      {Value{"i", int64_t{-3}}, "-3"},
      {Value{"x", int64_t{-3}}, "@x -3"},
      {Value{"o", std::string("/x")}, R"(@o "/x")"},
      {Value{"ay", std::vector<Value>{U64('y', 1)}}, "@ay [0x1]"},
      {Value{"as", std::vector<Value>{}}, "@as []"},
      {Value{"as", std::vector<Value>{Text("b"), Text("a")}}, R"(["b", "a"])"},
      {Value{"(tt)", std::vector<Value>{U64('t', 1), U64('t', 2)}}, "@(tt) [1, 2]"},
      {Value{"a{sv}",
             std::vector<Value>{
                 Value{"{sv}",
                       std::vector<Value>{Text("z"), Value{"v", std::vector<Value>{U64('t', 2)}}}},
                 Value{"{sv}",
                       std::vector<Value>{Text("a"), Value{"v", std::vector<Value>{Text("s")}}}}}},
       R"({"a": <"s">, "z": <@t 2>})"},
  };
  for (const auto& c : cases) EXPECT_EQ(VariantText(c.value), c.text) << c.text;
}

// The ends are handled independently, and a lone quote counts once, leaving an empty string. Inner
// escapes keep their backslash, so this is not a full unquoting.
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
  // Results are in seconds: 1500000 / 1e6 = 1.5. The "t@ t 2000000" row shows that the prefix need
  // not be exactly "@t ", while a tab before the digits is rejected.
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
    // ASSERT ends the test on a mismatch, so the dereference of c.seconds below is reached only
    // when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.in;
    if (got) {
      // Allows a few units of rounding, since a quotient such as -5 / 1e6 need not match the
      // literal bit for bit.
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.in;
    }
  }
}

}  // namespace
}  // namespace unitscope::systemd
