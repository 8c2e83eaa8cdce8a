#include "systemd/value_text.h"
#include "common/go_text.h"

#include <gtest/gtest.h>

#include <string>

namespace unitscope::systemd {
namespace {

// What the bus cannot carry (invalid UTF-8) or rarely does, quoted as Go's strconv.Quote does.
TEST(QuoteGo, EscapesLikeGo) {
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
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace unitscope::systemd
