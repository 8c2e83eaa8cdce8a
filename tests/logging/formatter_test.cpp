/*
 * Checks the exact text made from log entries: FormatTime for timestamps, Formatter for the
 * template layout, and PlainFormatter for key=value lines and for coloured terminal lines. The
 * tables pair an entry, mostly built by MakeEntry at a fixed instant, with the whole expected
 * line. Tests whose output holds a time set the zone through ScopedTimeZone first, so the result
 * does not depend on the machine.
 */
#include "logging/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace unitscope::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-05-01T02:20:30Z plus `fraction`.
TimePoint At(nanoseconds fraction = 0ns) {
  // The sum is in nanoseconds, while the clock behind TimePoint may count in another unit, so the
  // conversion has to be explicit.
  return TimePoint(duration_cast<TimePoint::duration>(sys_days{2024y / May / 1}.time_since_epoch() +
                                                      2h + 20min + 30s + fraction));
}

// Local time is read through TZ; each test fixes it and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer from getenv. If TZ was not set, old_
    // stays empty and the destructor unsets it again, which is not the same as setting it to "".
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTimeTest, WritesRfc3339WithTrimmedNanoseconds) {
  // POSIX zone strings count westwards, so "CST-8" is +08:00 and "EST5" is -05:00. Five hours back
  // from 02:20:30 on 1 May is 21:20:30 on 30 April. Trailing zeros of the fraction are cut, and
  // the point goes with them when nothing is left.
  struct Case {
    const char* zone;
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {"UTC0", 0ns, "2024-05-01T02:20:30Z"},
      {"UTC0", 500ms, "2024-05-01T02:20:30.5Z"},
      {"UTC0", 123456789ns, "2024-05-01T02:20:30.123456789Z"},
      {"UTC0", 100ns, "2024-05-01T02:20:30.0000001Z"},
      {"CST-8", 500ms, "2024-05-01T10:20:30.5+08:00"},
      {"EST5", 0ns, "2024-04-30T21:20:30-05:00"},
      {"IST-5:30", 10ms, "2024-05-01T07:50:30.01+05:30"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(FormatTime(At(c.fraction)), c.text) << c.zone;
  }
}

Entry MakeEntry(Level level, std::string message, Fields fields = {},
                std::optional<Caller> caller = std::nullopt) {
  // The half second is the source of the ".5" in the template expectations.
  return Entry{At(500ms), level, std::move(message), std::move(fields), caller};
}

TEST(FormatterTest, FillsTheTemplate) {
  ScopedTimeZone zone("CST-8");
  const Caller caller{"/src/unitscope/src/server/server.cpp", 42};
  const std::string prefix =
      "2024-05-01T10:20:30.5+08:00  [/src/unitscope/src/server/server.cpp:42]";
  // Each field is written with a blank after it, and the template adds one more before the
  // message, so even an entry without fields has two blanks after the colon. Without a caller the
  // bracketed part disappears but the blanks around it stay.
  struct Case {
    const char* name;
    Entry entry;
    std::string line;
  } cases[] = {
      {"plain info", MakeEntry(Level::kInfo, "Runing  unitscope", {}, caller),
       "[INFO] " + prefix + ":  Runing  unitscope\n"},
      {"warning", MakeEntry(Level::kWarning, "Server shutdown timed out", {}, caller),
       "[WARNING] " + prefix + ":  Server shutdown timed out\n"},
      {"fields, the error left out",
       MakeEntry(Level::kError, "Failed to encode healthz response",
                 {{"method", "GET"}, {"path", "/healthz"}, {"error", Error{"boom"}}}, caller),
       "[ERROR] " + prefix + ": method=GET path=/healthz  Failed to encode healthz response\n"},
      {"texts, booleans, integers and times kept; other kinds left out",
       MakeEntry(Level::kInfo, "m",
                 {{"a", true},
                  {"b", -7},
                  {"c", uint64_t{18446744073709551615u}},
                  {"d", 1.5},
                  {"e", At()},
                  {"f", ""}},
                 caller),
       "[INFO] " + prefix +
           ": a=true b=-7 c=18446744073709551615 e=2024-05-01T10:20:30+08:00 f=  m\n"},
      {"no caller", MakeEntry(Level::kInfo, "started"),
       "[INFO] 2024-05-01T10:20:30.5+08:00  :  started\n"},
      {"a trailing line break leaves an empty line",
       MakeEntry(Level::kError, "ListenAndServe Error: boom\n", {}, caller),
       "[ERROR] " + prefix + ":  ListenAndServe Error: boom\n\n"},
      {"placeholders in the message stay",
       MakeEntry(Level::kInfo, "%time% %message% %levelname% %filename%:%lineno% %extends%", {},
                 caller),
       "[INFO] " + prefix + ":  %time% %message% %levelname% %filename%:%lineno% %extends%\n"},
      {"placeholders in the message stay without a caller",
       MakeEntry(Level::kDebug, "[%filename%:%lineno%]"),
       "[DEBUG] 2024-05-01T10:20:30.5+08:00  :  [%filename%:%lineno%]\n"},
  };
  for (const Case& c : cases) {
    // The placeholder cases hold because text already filled in is not searched again: a "%time%"
    // in the message comes out as written.
    EXPECT_EQ(Formatter{}.Format(c.entry), c.line) << c.name;
  }
}

TEST(FormatterTest, ReplacesTheFirstOccurrenceOnly) {
  ScopedTimeZone zone("UTC0");
  // Each placeholder is filled once; a repeated one stays in the line as plain text.
  Formatter formatter{.LogFormat = "%levelname%|%levelname%|%message%|%extends%|%extends%"};
  EXPECT_EQ(formatter.Format(MakeEntry(Level::kTrace, "m", {{"k", "v"}})),
            "TRACE|%levelname%|m|k=v |%extends%");
}

TEST(PlainFormatterTest, WritesKeyValueLinesWhenNotOnATerminal) {
  // Fields come out sorted by name after the message. A blank, quote or control character gets a
  // value quoted, while characters such as / @ ^ + do not. An empty message drops msg altogether,
  // but an empty field keeps its name, as in "empty=".
  struct Case {
    Entry entry;
    const char* line;
  } cases[] = {
      {MakeEntry(Level::kInfo, "unitscope version: 1.0.0\n"),
       "level=info msg=\"unitscope version: 1.0.0\\n\"\n"},
      {MakeEntry(Level::kError, "a/b.c-d_e@f^g+h"), "level=error msg=a/b.c-d_e@f^g+h\n"},
      {MakeEntry(Level::kWarning, ""), "level=warning\n"},
      {MakeEntry(Level::kInfo, "say \"hi\"\\\r\t\x01\x7f"),
       "level=info msg=\"say \\\"hi\\\"\\\\\\r\\t\\x01\\x7f\"\n"},
      {MakeEntry(Level::kError, "Failed to encode healthz response",
                 {{"path", "/healthz"}, {"method", "GET"}, {"error", Error{"bad utf-8"}}}),
       "level=error msg=\"Failed to encode healthz response\" error=\"bad utf-8\" method=GET "
       "path=/healthz\n"},
      {MakeEntry(Level::kDebug, "x", {{"n", 3}, {"ok", false}, {"empty", ""}, {"r", 0.25}}),
       "level=debug msg=x empty= n=3 ok=false r=0.25\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainFormatter(false).Format(c.entry), c.line) << c.entry.message;
  }
}

TEST(PlainFormatterTest, ColoursLinesOnATerminal) {
  // The message is padded to 44 characters: the 24 of the version text get 20 blanks, "w" gets 43,
  // and 50 characters are neither padded nor cut. One trailing line break is removed; in "t\n\n"
  // the other remains and counts towards the 44. Field names take the colour of the level.
  struct Case {
    Entry entry;
    std::string line;
  } cases[] = {
      {MakeEntry(Level::kInfo, "unitscope version: 1.0.0\n"),
       "\x1b[36mINFO\x1b[0m unitscope version: 1.0.0" + std::string(20, ' ') + " \n"},
      {MakeEntry(Level::kWarning, "w"), "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') + " \n"},
      {MakeEntry(Level::kError, std::string(50, 'e')),
       "\x1b[31mERRO\x1b[0m " + std::string(50, 'e') + " \n"},
      {MakeEntry(Level::kPanic, "p", {{"b", "two words"}, {"a", 1}}),
       "\x1b[31mPANI\x1b[0m p" + std::string(43, ' ') +
           "  \x1b[31ma\x1b[0m=1 \x1b[31mb\x1b[0m=\"two words\"\n"},
      {MakeEntry(Level::kFatal, "f"), "\x1b[31mFATA\x1b[0m f" + std::string(43, ' ') + " \n"},
      {MakeEntry(Level::kDebug, "d"), "\x1b[37mDEBU\x1b[0m d" + std::string(43, ' ') + " \n"},
      {MakeEntry(Level::kTrace, "t\n\n"), "\x1b[37mTRAC\x1b[0m t\n" + std::string(42, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    // The terminal style is chosen by the argument, so the test gives the same lines when its
    // output is redirected.
    EXPECT_EQ(PlainFormatter(true).Format(c.entry), c.line) << c.entry.message;
  }
}

}  // namespace
}  // namespace unitscope::logging
