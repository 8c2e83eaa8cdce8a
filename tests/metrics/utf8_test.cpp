/*
 * Runs tables of byte strings through IsValidUtf8 and GoQuote and compares the verdicts and the
 * quoted text.
 */
#include "metrics/go_text.h"

#include <gtest/gtest.h>

#include <string>

namespace unitscope::metrics {
namespace {

TEST(Utf8Test, ValidatesWellFormedText) {
  const struct {
    // A std::string can hold a NUL: the last entry passes its length of 6, where a plain literal
    // would end after "nul".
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
}  // namespace unitscope::metrics
