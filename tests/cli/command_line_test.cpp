// The parse in process: the values it stores, its number conversion and the output width.
// What the user sees (help, errors, hidden options) is checked on the real binary in
// cli_process_test.cpp.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/option_table.h"
#include "common/duration.h"

namespace unitscope::cli {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/unitscope");
  return args;
}

TEST(CommandLineTest, StoresEveryFormOfValue) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Options&)> expect;
  } cases[] = {
      {{}, [](Options&) {}},
      {{"-c/tmp/x.yaml"}, [](Options& o) { o.config = "/tmp/x.yaml"; }},
      {{"-c", "/tmp/x.yaml"}, [](Options& o) { o.config = "/tmp/x.yaml"; }},
      {{"--config=/tmp/x.yaml"}, [](Options& o) { o.config = "/tmp/x.yaml"; }},
      {{"--config", "/tmp/x.yaml"}, [](Options& o) { o.config = "/tmp/x.yaml"; }},
      {{"--config=a=b"}, [](Options& o) { o.config = "a=b"; }},
      {{"--config="}, [](Options& o) { o.config = ""; }},
      {{"-c", ""}, [](Options& o) { o.config = ""; }},
      {{"--config=-x"}, [](Options& o) { o.config = "-x"; }},
      {{"-shttp://h/m", "--insecure"},
       [](Options& o) {
         o.scrape_uri = "http://h/m";
         o.insecure = true;
       }},
      {{"--no-insecure"}, [](Options& o) { o.insecure = false; }},
      {{"--use_ratelimit"}, [](Options& o) { o.use_ratelimit = true; }},
      {{"--no-help"}, [](Options&) {}},
      {{"-hc", "x"}, nullptr},  // help: no values
      {{"--rate_limit_size=2.9"}, [](Options& o) { o.rate_limit_size = 2; }},
      {{"--rate_limit_size", "1e3"}, [](Options& o) { o.rate_limit_size = 1000; }},
      {{"--rate_limit_size=-0.5"}, [](Options& o) { o.rate_limit_size = 0; }},
      {{"--rate_limit_interval=0"}, [](Options& o) { o.rate_limit_interval = 0s; }},
      {{"--rate_limit_interval", "2m30s"}, [](Options& o) { o.rate_limit_interval = 150s; }},
      {{"--rate_limit_interval=-1.5s"}, [](Options& o) { o.rate_limit_interval = -1500ms; }},
      {{
           "--",
       },
       [](Options&) {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE(line);
    ParseOutcome parsed = ParseCommandLine(Argv(c.args), Environment{});
    if (!c.expect) {
      ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
      EXPECT_EQ(std::get<Exit>(parsed).status, 0);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<Exit>(parsed).standard_error;
    const Options& got = std::get<Options>(parsed);
    Options want;
    c.expect(want);
    EXPECT_EQ(got.scrape_uri, want.scrape_uri);
    EXPECT_EQ(got.insecure, want.insecure);
    EXPECT_EQ(got.config, want.config);
    EXPECT_EQ(got.rate_limit_interval, want.rate_limit_interval);
    EXPECT_EQ(got.rate_limit_size, want.rate_limit_size);
    EXPECT_EQ(got.use_ratelimit, want.use_ratelimit);
  }
}

// The usage shows the defaults from the table; the program starts from Options{}.
TEST(CommandLineTest, UsageDefaultsAreTheDefaultValues) {
  const Options defaults;
  for (const Flag& option : OptionTable()) {
    SCOPED_TRACE(option.name);
    switch (option.kind) {
      case Kind::kSwitch:
        EXPECT_TRUE(option.default_text.empty());
        if (auto* field = std::get_if<bool Options::*>(&option.field)) {
          EXPECT_FALSE(defaults.*(*field));
        }
        break;
      case Kind::kText:
        EXPECT_EQ(defaults.*std::get<std::string Options::*>(option.field), option.default_text);
        break;
      case Kind::kDuration:
        EXPECT_EQ(defaults.*std::get<std::chrono::nanoseconds Options::*>(option.field),
                  ParseDuration(option.default_text).value());
        break;
      case Kind::kInteger:
        EXPECT_EQ(defaults.*std::get<int64_t Options::*>(option.field),
                  ParseInteger(option.default_text).value());
        break;
    }
  }
}

TEST(ParseIntegerTest, CutsDecimalNumbersTowardZero) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"100", 100},
      {"+7", 7},
      {"-7", -7},
      {"2.9", 2},
      {"-2.9", -2},
      {"-0.5", 0},
      {".5", 0},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1.5e1", 15},
      {"1e-400", 0},  // too small for a double: still a number below one
      {"0.0000000000000000000000000000000000001e-350", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854774784.9", 9223372036854774784},
      {"-9.223372036854775808e18", INT64_MIN},
  };
  for (const Case& c : cases) {
    Result<int64_t> parsed = ParseInteger(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseIntegerTest, RefusesWhatIsNoNumberOrOutOfRange) {
  const std::string range =
      " is out of range: it must lie between -9223372036854775808 and 9223372036854775807";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid integer \"\""},
      {"abc", "invalid integer \"abc\""},
      {"1e", "invalid integer \"1e\""},
      {" 1", "invalid integer \" 1\""},
      {"1 ", "invalid integer \"1 \""},
      {"+-1", "invalid integer \"+-1\""},
      {"0x10", "invalid integer \"0x10\""},
      {"1_000", "invalid integer \"1_000\""},
      {"nan", "invalid integer \"nan\""},
      {"1,5", "invalid integer \"1,5\""},
      {"1e30", "integer \"1e30\"" + range},
      {"-1e30", "integer \"-1e30\"" + range},
      {"1e400", "integer \"1e400\"" + range},
      {"inf", "integer \"inf\"" + range},
      {"9223372036854775808", "integer \"9223372036854775808\"" + range},
      {"-9223372036854775809", "integer \"-9223372036854775809\"" + range},
      {"9.3e18", "integer \"9.3e18\"" + range},
  };
  for (const Case& c : cases) {
    Result<int64_t> parsed = ParseInteger(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << *parsed;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(CommandLineTest, NamesTheProgramByTheLastPathComponent) {
  struct Case {
    std::vector<std::string> argv;
    const char* name;
  } cases[] = {
      {{"/usr/local/bin/unitscope"}, "unitscope"},
      {{"exporter"}, "exporter"},
      {{"./bin/exporter/"}, "exporter"},
      {{"/"}, "/"},
      {{""}, "unitscope"},
      {{}, "unitscope"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramName(c.argv), c.name);
}

TEST(HelpTest, WidthComesFromColumnsThenTheTerminal) {
  struct Case {
    std::optional<std::string> columns;
    std::optional<int> terminal;
    int width;
  } cases[] = {
      {"120", 100, 120},
      {std::nullopt, 100, 100},
      {"", 100, 100},
      {"abc", 100, 100},
      {"0", 100, 100},
      {"-5", std::nullopt, 80},
      {"12x", 90, 90},
      {std::nullopt, std::nullopt, 80},
      {"99999999999999999999", std::nullopt, 80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputWidth(c.columns, c.terminal), c.width) << c.columns.value_or("(unset)");
  }
}

TEST(HelpTest, WrapsWordsGreedily) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Wrap("rate limit size", 10), (Lines{"rate limit", "size"}));
  EXPECT_EQ(Wrap("a verylongword b", 4), (Lines{"a", "verylongword", "b"}));
  EXPECT_EQ(Wrap("one two", 0), (Lines{"one", "two"}));
  EXPECT_EQ(Wrap("one two", -40), (Lines{"one", "two"}));
  EXPECT_EQ(Wrap("  spaced\n\ttext  ", 80), (Lines{"spaced text"}));
  EXPECT_EQ(Wrap("", 80), (Lines{""}));
  // Characters, not bytes: "µs" is two bytes wide in UTF-8 but one column per letter.
  EXPECT_EQ(Wrap("1\xC2\xB5s 2ms", 7), (Lines{"1\xC2\xB5s 2ms"}));
}

TEST(HelpTest, NarrowTerminalsStillGetEveryWord) {
  // Far narrower than the option column: each word on a line of its own, nothing lost.
  std::string usage = Usage("unitscope", 10);
  for (const char* word : {"Show", "context-sensitive", "--help-man).", "Configuration", "file"}) {
    EXPECT_NE(usage.find("  " + std::string(word) + "\n"), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace unitscope::cli
