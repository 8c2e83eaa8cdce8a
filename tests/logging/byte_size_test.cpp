/*
 * Checks ParseByteSize against two tables: texts that must give an exact byte count, and texts
 * that must be refused with an exact message. Together they pin the grammar: a number, optional
 * blanks, then a unit in either letter case, where k or kB counts in powers of 1000 and Ki or KiB
 * in powers of 1024.
 */
#include "logging/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace unitscope::logging {
namespace {

TEST(ByteSizeTest, ReadsNumbersWithTheirUnits) {
  // 7.5EiB is 7.5 * 2^60, written as 15 * 2^59 to stay in integers; it is still below 2^63.
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {
      {"10MB", 10'000'000},
      {"10MiB", 10 * 1024 * 1024},
      {"1.5 GB", 1'500'000'000},
      {"1,000kb", 1'000'000},
      {"512", 512},
      {"0.5k", 500},
      {"0", 0},
      {"7b", 7},
      {"2 KiB", 2048},
      {"1m", 1'000'000},
      {"3gi", 3LL << 30},
      {"1T", 1'000'000'000'000},
      {"1tib", 1LL << 40},
      {"2PB", 2'000'000'000'000'000},
      {"1Pi", 1LL << 50},
      {"9e", 9'000'000'000'000'000'000},
      {"7.5EiB", 15LL << 59},
      {"1.9999b", 1},  // cut to whole bytes
      {".5k", 500},
      {"10MB \t", 10'000'000},
  };
  for (const Case& c : cases) {
    Result<int64_t> size = ParseByteSize(c.text);
    ASSERT_TRUE(size.ok()) << c.text << ": " << size.error().text;
    EXPECT_EQ(*size, c.bytes) << c.text;
  }
}

TEST(ByteSizeTest, RefusesWhatIsNotASize) {
  // 400 digits exceed even the range of a double, yet the answer must be "too large", not
  // "invalid".
  const std::string huge(400, '9');
  // A sign or leading blank is not part of a number, so the quoted number is empty. Unknown units
  // are quoted in lower case.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 Mega", "unhandled size name: mega"},
      {"1kk", "unhandled size name: kk"},
      {"MB", "invalid size number \"\" in \"MB\""},
      {"abc", "invalid size number \"\" in \"abc\""},
      {"", "invalid size number \"\" in \"\""},
      {"-1MB", "invalid size number \"\" in \"-1MB\""},
      {"+1MB", "invalid size number \"\" in \"+1MB\""},
      {" 10MB", "invalid size number \"\" in \" 10MB\""},
      {"1.2.3k", "invalid size number \"1.2.3\" in \"1.2.3k\""},
      {".", "invalid size number \".\" in \".\""},
      // A signed 64-bit count ends below 2^63 bytes; more would wrap to a negative limit.
      {"8EiB", "too large: 8EiB"},
      {"10EB", "too large: 10EB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"20000000000000000000kb", "too large: 20000000000000000000kb"},
      {huge, "too large: " + huge},
  };
  for (const Case& c : cases) {
    Result<int64_t> size = ParseByteSize(c.text);
    // *size is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(size.ok()) << c.text << " gave " << *size;
    EXPECT_EQ(size.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace unitscope::logging
