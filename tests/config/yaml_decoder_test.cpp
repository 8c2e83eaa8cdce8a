/*
 * Exercises DecodeYaml, which matches the keys of a YAML mapping against a table of key and
 * pointer pairs and writes the decoded values through those pointers. The Decode helper binds such
 * a table to a Record and returns the error text, and the tests then compare both the text and the
 * Record. Two kinds of failure are told apart: a value of the wrong kind leaves its own setting
 * alone while the others are still applied, whereas input that cannot be parsed or breaks a limit
 * changes nothing. The scalar tables run through CheckScalars, one setting at a time; mappings,
 * hostile input, limits and empty input have tests of their own.
 */
#include "config/yaml_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace unitscope::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One setting of each kind, under the keys t, i, d, b and o, plus a nested mapping m.
struct Record {
  // No default is the zero value of its type, so a setting that was left alone can be told from
  // one that a null value has cleared: 42 against 0, or "default" against an empty text.
  std::string text = "default";
  int64_t integer = 42;
  nanoseconds duration = 1h;
  bool boolean = true;
  OnOffAuto switch_or_auto = OnOffAuto::kOn;
  std::string nested_text = "inner";
  int64_t nested_integer = 7;

  // Compares member by member, so a new setting is covered by the "nothing changed" checks as soon
  // as it is added here.
  bool operator==(const Record&) const = default;
};

// Lets GoogleTest print readable records when a comparison fails. It has to live in the namespace
// of Record to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{t=\"" << r.text << "\" i=" << r.integer << " d=" << r.duration.count()
             << "ns b=" << r.boolean << " o=" << static_cast<int>(r.switch_or_auto) << " m.t=\""
             << r.nested_text << "\" m.i=" << r.nested_integer << "}";
}

// Builds the long single-line inputs below; zero times gives an empty text.
std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Decodes `yaml` over a default Record; the error text is empty on success.
std::string Decode(const std::string& yaml, Record& record) {
  // The outer table holds only a pointer to this one, so it must stay alive until DecodeYaml
  // returns.
  const Fields nested = {{"t", &record.nested_text}, {"i", &record.nested_integer}};
  const Fields fields = {
      {"t", &record.text},    {"i", &record.integer},        {"d", &record.duration},
      {"b", &record.boolean}, {"o", &record.switch_or_auto}, {"m", &nested},
  };
  // Values are written straight into the record, so after an error it may still hold the settings
  // that did decode. Callers compare the record as well as the text.
  Status status = DecodeYaml(yaml, fields);
  return status ? std::string() : status.error().text;
}

using Value = std::variant<std::string, int64_t, nanoseconds, bool, OnOffAuto>;

// One setting and its expected outcome. An empty mismatch means that decoding must succeed with
// the wanted value; otherwise the value is not looked at, and the tables pass {} for it.
struct ScalarCase {
  std::string key;  // t, i, d, b or o
  std::string yaml;
  Value want;              // when decoded
  std::string mismatch{};  // else the one mismatch, after "yaml: values of the wrong kind: "
};

// Picks the member that Decode binds to the same key, so the two must be kept in step. Any key
// without a branch of its own yields the boolean.
Value Read(const Record& record, const std::string& key) {
  if (key == "t") return record.text;
  if (key == "i") return record.integer;
  if (key == "d") return record.duration;
  if (key == "o") return record.switch_or_auto;
  return record.boolean;
}

void CheckScalars(const std::vector<ScalarCase>& cases) {
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.yaml);
    Record record;
    std::string error = Decode(c.key + ": " + c.yaml + "\n", record);
    if (c.mismatch.empty()) {
      EXPECT_EQ(error, "");
      // Variants are equal only if they hold the same type and the same value, so the tables must
      // spell out int64_t or nanoseconds: a plain 30 and 30 nanoseconds do not match.
      EXPECT_TRUE(Read(record, c.key) == c.want);
    } else {
      EXPECT_EQ(error, "yaml: values of the wrong kind: " + c.mismatch);
      // A refused value must leave its setting at the default, not at zero or half converted.
      EXPECT_EQ(record, Record{});
    }
  }
}

// Numbers, booleans and tagged scalars keep their spelling: 0x1F stays "0x1F" and is not turned
// into 31. A plain null gives an empty text, but a quoted '~' is a real tilde. Only sequences and
// mappings are refused.
TEST(DecodeYamlTest, TextTakesTheLiteralTextOfAnyScalar) {
  CheckScalars({
      {"t", "10", std::string("10")},
      {"t", "10MB", std::string("10MB")},
      {"t", "1e3", std::string("1e3")},
      {"t", "yes", std::string("yes")},
      {"t", "0x1F", std::string("0x1F")},
      {"t", "'~'", std::string("~")},
      {"t", "\"a: b\"", std::string("a: b")},
      {"t", "!!str 10", std::string("10")},
      {"t", "!custom x", std::string("x")},
      {"t", "|\n  two\n  lines", std::string("two\nlines\n")},
      {"t", "caf\u00e9 ", std::string("caf\u00e9")},
      {"t", "", std::string()},
      {"t", "~", std::string()},
      {"t", "null", std::string()},
      {"t", "NULL", std::string()},
      {"t", "[a, b]", {}, "line 1: t: !!seq is not a text"},
      {"t", "{a: 1}", {}, "line 1: t: !!map is not a text"},
  });
}

// Fractions are dropped, not rounded, so 9100.9 gives 9100 and -0.5 gives 0. The type comes from
// how the value is written: 9100 is a number, while the same digits in quotes or under !!str are a
// text and are refused. A leading zero means octal, so 017 is 1*8 + 7 = 15, but 09 is no octal
// number and is read as decimal 9.
TEST(DecodeYamlTest, IntegerTakesNumbersCutTowardZero) {
  // Both ends of the range must decode exactly, and one step past either end must be refused
  // instead of wrapping. In hexadecimal, 0x8000000000000000 is 2^63, one more than the largest
  // value.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  CheckScalars({
      {"i", "9100", int64_t{9100}},
      {"i", "+9100", int64_t{9100}},
      {"i", "-1", int64_t{-1}},
      {"i", "9100.9", int64_t{9100}},
      {"i", "-9100.9", int64_t{-9100}},
      {"i", "-0.5", int64_t{0}},
      {"i", "1e3", int64_t{1000}},
      {"i", "1_000", int64_t{1000}},
      {"i", "0x1F", int64_t{31}},
      {"i", "0b101", int64_t{5}},
      {"i", "0o17", int64_t{15}},
      {"i", "017", int64_t{15}},  // YAML 1.1 octal
      {"i", "09", int64_t{9}},
      {"i", "!!float 9100", int64_t{9100}},
      {"i", "9223372036854775807", kMax},
      {"i", "-9223372036854775808", kMin},
      {"i", "~", int64_t{0}},
      {"i", "", int64_t{0}},
      {"i", "abc", {}, "line 1: i: !!str \"abc\" is not an integer"},
      {"i", "\"9100\"", {}, "line 1: i: !!str \"9100\" is not an integer"},
      {"i", "!!str 9100", {}, "line 1: i: !!str \"9100\" is not an integer"},
      {"i", "!!int 1.5", {}, "line 1: i: !!int \"1.5\" is not an integer"},
      {"i", "true", {}, "line 1: i: !!bool \"true\" is not an integer"},
      {"i", "30s", {}, "line 1: i: !!str \"30s\" is not an integer"},
      {"i", "9223372036854775808", {}, "line 1: i: !!int \"9223372036854775808\" is out of range"},
      {"i",
       "-9223372036854775809",
       {},
       "line 1: i: !!int \"-9223372036854775809\" is out of range"},
      {"i", "0x8000000000000000", {}, "line 1: i: !!int \"0x8000000000000000\" is out of range"},
      {"i", "9.3e18", {}, "line 1: i: !!float \"9.3e18\" is out of range"},
      {"i", "1e400", {}, "line 1: i: !!float \"1e400\" is out of range"},
      {"i", ".inf", {}, "line 1: i: !!float \".inf\" is out of range"},
      {"i", ".nan", {}, "line 1: i: !!float \".nan\" is out of range"},
      {"i", "[9100]", {}, "line 1: i: !!seq is not an integer"},
  });
}

// A plain number counts nanoseconds, so 1800000000000 equals 30m and 30.9 is cut to 30. A quoted
// "30" is a text and therefore needs a unit. Durations share the 64-bit range, so 3000000h is too
// long, and the message from parsing the duration is passed on in brackets. The number 1e19 fails
// the numeric range check instead and gets the shorter message.
TEST(DecodeYamlTest, DurationTakesUnitTextOrNanoseconds) {
  CheckScalars({
      {"d", "30m", nanoseconds(30min)},
      {"d", "1800000000000", nanoseconds(30min)},
      {"d", "30", nanoseconds(30)},
      {"d", "30.9", nanoseconds(30)},
      {"d", "1e3", nanoseconds(1000)},
      {"d", "168h", nanoseconds(168h)},
      {"d", "1h30m", nanoseconds(90min)},
      {"d", "-1.5s", nanoseconds(-1500ms)},
      {"d", "'2m'", nanoseconds(2min)},
      {"d", "0", nanoseconds(0)},
      {"d", "~", nanoseconds(0)},
      {"d",
       "\"30\"",
       {},
       "line 1: d: !!str \"30\" is not a duration (missing unit in duration \"30\")"},
      {"d", "soon", {}, "line 1: d: !!str \"soon\" is not a duration (invalid duration \"soon\")"},
      {"d",
       "1y",
       {},
       "line 1: d: !!str \"1y\" is not a duration (unknown unit \"y\" in duration \"1y\")"},
      {"d",
       "3000000h",
       {},
       "line 1: d: !!str \"3000000h\" is not a duration (duration \"3000000h\" is out of range: "
       "it must lie between -2562047h47m16.854775808s and 2562047h47m16.854775807s)"},
      {"d", "1e19", {}, "line 1: d: !!float \"1e19\" is out of range"},
      {"d", "on", {}, "line 1: d: !!bool \"on\" is not a duration"},
      {"d", "{h: 1}", {}, "line 1: d: !!map is not a duration"},
  });
}

// Each word is accepted in lower case, with a capital first letter and in upper case, but not in
// other mixtures, so tRue is an ordinary text. Quoting a word also makes it a text, and the number
// 1 is not taken for true.
TEST(DecodeYamlTest, BooleanTakesYaml11WordsInThreeCases) {
  std::vector<ScalarCase> cases;
  for (const char* word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    cases.push_back({"b", word, true});
  }
  // The null forms ~ and an empty value mean false. As the default is true, this shows that a null
  // overwrites the setting instead of leaving it alone.
  for (const char* word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF", "~", ""}) {
    cases.push_back({"b", word, false});
  }
  cases.push_back({"b", "!!bool yes", true});
  cases.push_back({"b", "tRue", {}, "line 1: b: !!str \"tRue\" is not a boolean"});
  cases.push_back({"b", "\"true\"", {}, "line 1: b: !!str \"true\" is not a boolean"});
  cases.push_back({"b", "1", {}, "line 1: b: !!int \"1\" is not a boolean"});
  cases.push_back({"b", "[yes]", {}, "line 1: b: !!seq is not a boolean"});
  CheckScalars(cases);
}

// A switch that may be auto: the boolean words as a boolean takes them, or the text auto; any
// other value is refused in a plain switch's words.
TEST(DecodeYamlTest, SwitchTakesBooleansOrAuto) {
  // The word auto is matched as a text, so quoting it changes nothing, but its case matters: Auto
  // is refused. The boolean words must stay unquoted, just as for a plain boolean.
  CheckScalars({
      {"o", "yes", OnOffAuto::kOn},
      {"o", "False", OnOffAuto::kOff},
      {"o", "~", OnOffAuto::kOff},
      {"o", "", OnOffAuto::kOff},
      {"o", "auto", OnOffAuto::kAuto},
      {"o", "'auto'", OnOffAuto::kAuto},
      {"o", "Auto", {}, "line 1: o: !!str \"Auto\" is not a boolean"},
      {"o", "\"true\"", {}, "line 1: o: !!str \"true\" is not a boolean"},
      {"o", "1", {}, "line 1: o: !!int \"1\" is not a boolean"},
      {"o", "[auto]", {}, "line 1: o: !!seq is not a boolean"},
  });
}

// Each case compares the whole record and the complete error text, so it shows both what was
// applied and what was left alone.
TEST(DecodeYamlTest, MappingRules) {
  struct Case {
    std::string name;
    std::string yaml;
    Record want;
    std::string error{};
  };
  // Expected after "m:" without a value: a null mapping clears the settings inside it, whereas a
  // null document leaves everything as it was.
  Record zeroed_nested;
  zeroed_nested.nested_text = "";
  zeroed_nested.nested_integer = 0;
  // Expected after a document with three mismatches, in i, m.i and d. The good values between
  // them, t, m.t and b, are still applied.
  Record mixed;
  mixed.text = "kept";
  mixed.boolean = false;
  mixed.nested_text = "x";
  // Also the expected result for the multi-document and byte order mark cases, which both set i to
  // 2.
  Record repeated;
  repeated.integer = 2;
  // The second i is wrong and is only reported, so the value written by the first one remains.
  Record first_valid;
  first_valid.integer = 1;
  Record aliased;
  aliased.integer = 9100;
  aliased.nested_integer = 9100;
  Record nested_x;
  nested_x.nested_text = "x";
  Record nested_only_t;
  nested_only_t.nested_text = "only";
  Record merged_keys_only;  // "<<" is no key of ours

  // Mismatches are listed in document order, with the line of the value and a dotted path such as
  // m.i. Repeated keys are each decoded, so the later valid one wins and each wrong one is
  // reported. Parsing stops after the first document, which is why the unclosed bracket in the
  // third does no harm. A quoted value is cut after 64 characters and marked with dots, so the 101
  // characters of the long case do not fill the message.
  const Case cases[] = {
      {"absent keys keep their values", "other: 1\n", Record{}},
      {"keys are case-sensitive", "T: x\nI: 1\nM: {t: y}\n", Record{}},
      {"unknown keys are ignored at every level",
       "m:\n  t: only\n  extra: {deep: [1, 2]}\nextra: [1]\n", nested_only_t},
      {"the last of a repeated key wins", "i: 1\ni: 2\n", repeated},
      {"a repeated key whose last value is wrong keeps the first", "i: 1\ni: abc\n", first_valid,
       "yaml: values of the wrong kind: line 2: i: !!str \"abc\" is not an integer"},
      {"a nested mapping need not name all keys", "m:\n  t: only\n", nested_only_t},
      {"a null mapping zeroes all its settings", "m:\n", zeroed_nested},
      {"a ~ mapping zeroes all its settings", "m: ~\n", zeroed_nested},
      {"every mismatch is reported, the rest applied",
       "i: abc\nt: kept\nm:\n  t: x\n  i: [1]\nb: off\nd: {}\n", mixed,
       "yaml: values of the wrong kind: line 1: i: !!str \"abc\" is not an integer; "
       "line 5: m.i: !!seq is not an integer; line 7: d: !!map is not a duration"},
      {"a scalar where a mapping belongs", "m: text\n", Record{},
       "yaml: values of the wrong kind: line 1: m: !!str \"text\" is not a mapping"},
      {"a document that is a scalar", "hello\n", Record{},
       "yaml: values of the wrong kind: line 1: !!str \"hello\" is not a mapping"},
      {"a document that is a sequence", "- i: 1\n", Record{},
       "yaml: values of the wrong kind: line 1: !!seq is not a mapping"},
      {"a null document decodes nothing", "---\n", Record{}},
      {"a ~ document decodes nothing", "~\n", Record{}},
      {"only the first document counts", "i: 2\n---\ni: 3\n---\n[unclosed\n", repeated},
      {"aliases are followed", "a: &p 9100\ni: *p\nm: {i: *p}\n", aliased},
      {"merge keys are ordinary unknown keys", "base: &b {i: 5}\n<<: *b\n", merged_keys_only},
      {"complex keys are ignored", "? [i]\n: 5\n", Record{}},
      {"a mapping whose value refers to itself", "m: &a {t: *a}\n", Record{},
       "yaml: values of the wrong kind: line 1: m.t: !!map is not a text"},
      {"a long value is cut in the message", "t: [x]\ni: " + std::string(100, '7') + "x\n",
       Record{},
       "yaml: values of the wrong kind: line 1: t: !!seq is not a text; line 2: i: !!str \"" +
           std::string(64, '7') + "\"... is not an integer"},
      {"control characters in a value are escaped in the message", "i: \"a\\nb\\u001b\"\n",
       Record{},
       "yaml: values of the wrong kind: line 1: i: !!str \"a\\nb\\x1b\" is not an integer"},
      {"at most ten mismatches are listed",
       std::string("m: {t: x}\n") +
           [] {
             std::string many;
             for (int i = 0; i < 12; ++i) many += "b: 1\n";
             return many;
           }(),
       nested_x,
       "yaml: values of the wrong kind: line 2: b: !!int \"1\" is not a boolean; "
       "line 3: b: !!int \"1\" is not a boolean; line 4: b: !!int \"1\" is not a boolean; "
       "line 5: b: !!int \"1\" is not a boolean; line 6: b: !!int \"1\" is not a boolean; "
       "line 7: b: !!int \"1\" is not a boolean; line 8: b: !!int \"1\" is not a boolean; "
       "line 9: b: !!int \"1\" is not a boolean; line 10: b: !!int \"1\" is not a boolean; "
       "line 11: b: !!int \"1\" is not a boolean; and 2 more"},
      {"a byte order mark is allowed", "\xEF\xBB\xBFi: 2\n", repeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    // Decode fills the record, so this has to come before the comparison below.
    EXPECT_EQ(Decode(c.yaml, record), c.error);
    EXPECT_EQ(record, c.want);
  }
}

// Nothing here may change a setting, crash, or take long; each gets an error of its own.
TEST(DecodeYamlTest, BadInputChangesNothing) {
  // Each of 26 anchors refers nine times to the one before: 9^25 strings once expanded.
  std::string bomb = "xa: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'z'; ++level) {
    // The subtraction yields an int, which fmt would print as a number; the cast back makes it
    // print the letter, as in "xb: &b [*a, ...]".
    const char previous = static_cast<char>(level - 1);
    bomb += fmt::format("x{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        level, previous);
  }
  std::string deep_block;
  // Every line is indented one space more than the last, which nests each mapping in the one
  // before, 1000 levels deep.
  for (int i = 0; i < 1000; ++i) deep_block += std::string(i, ' ') + "m:\n";
  // Files near the size limit that would each cost yaml-cpp hundreds of megabytes.
  std::string many_keys = "i: 1\n";
  for (int i = 0; i < 100000; ++i) many_keys += fmt::format("k{}: 1\n", i);
  std::string long_flow = "i: 1\nx: [";
  for (int i = 0; i < 300000; ++i) long_flow += "1,";
  long_flow += "1]\n";
  // A lone CR is a line break in YAML, so these are 20000 separate keys. A count that looked only
  // for LF would see one single line.
  std::string mac_lines = "i: 1\r";
  for (int i = 0; i < 20000; ++i) mac_lines += fmt::format("k{}: 1\r", i);

  // Many texts open with the valid setting "i: 1", so a decoder that applied values before it
  // noticed the damage would leave 1 where the default 42 is expected. The binary case passes its
  // length, 5 + 4 = 9 bytes, because a plain literal would end at the zero byte.
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // the start of the error text
  } cases[] = {
      {"unclosed flow", "i: 1\nt: [a, b\n",
       "yaml: line 3, column 1: end of sequence flow not found"},
      {"bad indentation", "i: 1\n  t: x\n", "yaml: line 2, column 4: illegal map value"},
      {"undefined alias", "i: *nowhere\n",
       "yaml: line 1, column 4: the referenced anchor is not defined"},
      {"tab indentation", "m:\n\t- 1\n", "yaml: line 2, column 2: "},
      {"nested flow sequences", "i: 1\nx: " + std::string(100000, '[') + "\n",
       "yaml: too deeply nested"},
      {"nested block mappings", "i: 1\n" + deep_block, "yaml: too deeply nested"},
      {"many keys", many_keys, "yaml: too many values (more than 10000)"},
      {"long flow sequence", long_flow, "yaml: too many values (more than 10000)"},
      {"lines ended by CR alone", mac_lines, "yaml: too many values (more than 10000)"},
      {"short flow sequences in one line", "i: 1\nx: [" + Repeat("[[]],", 20000) + "1]\n",
       "yaml: too many values (more than 10000)"},
      {"block entries in one line", "i: 1\nx: " + Repeat("- ", 20000) + "1\n",
       "yaml: too many values (more than 10000)"},
      {"invalid UTF-8", "i: 1\nt: caf\xE9\n", "yaml: line 2: invalid UTF-8"},
      {"UTF-16 byte order mark", "\xFF\xFEi: 1\n", "yaml: line 1: invalid UTF-8"},
      {"overlong UTF-8", "t: \xC0\xAF\n", "yaml: line 1: invalid UTF-8"},
      {"binary", std::string("i: 1\n\x00\x01\x02\x03", 9),
       "yaml: line 2: character U+0000 is not allowed"},
      {"escape character", "t: \x1B[31m\n", "yaml: line 1: character U+001B is not allowed"},
      {"C1 control", "t: \xC2\x9B\n", "yaml: line 1: character U+009B is not allowed"},
      {"non-character", "t: \xEF\xBF\xBF\n", "yaml: line 1: character U+FFFF is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    std::string error = Decode(c.yaml, record);
    // Only the start is compared, which leaves the wording open where a case gives just a
    // position, as for tab indentation.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(record, Record{});
  }

  SCOPED_TRACE("billion laughs");
  Record record;
  EXPECT_EQ(Decode(bomb + "i: *z\n", record),
            "yaml: values of the wrong kind: line 26: i: !!seq is not an integer");
  EXPECT_EQ(record, Record{});
}

// Comments are free, and what is not counted (nesting on one line) is bounded by depth.
TEST(DecodeYamlTest, ValueLimitCountsOnlyWhatYamlCppBuilds) {
  // These 100000 comment lines are full of colons, commas and brackets; counting them as values
  // would pass the limit many times over.
  std::string commented;
  for (int i = 0; i < 50000; ++i) commented += "# i: 1, 2, 3\n  # [a, b]\n";
  std::string at_limit = "i: 3\n";
  // The loop adds 9999 keys to the first one, which makes exactly 10000, the largest number
  // accepted. The commas in the trailing comments must not count, or the text would be refused.
  for (int i = 1; i < 10000; ++i) at_limit += fmt::format("k{}: 1 # a, b, c\n", i);
  struct Case {
    std::string name;
    std::string yaml;
  } cases[] = {{"comment lines", commented + "i: 3\n"}, {"at the limit", at_limit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    EXPECT_EQ(Decode(c.yaml, record), "");
    EXPECT_EQ(record.integer, 3);
  }
}

// Empty text, blank lines and comments alone hold no document at all, which is an error of its own
// kind that callers can recognise with IsEndOfInput. A document that is merely null, such as
// "---", succeeds instead.
TEST(DecodeYamlTest, NoDocumentIsEndOfInput) {
  for (std::string yaml : {"", "\n\n", "# only a comment\n", "  \n# a\n# b"}) {
    SCOPED_TRACE(yaml);
    Record record;
    // Calls DecodeYaml directly, because the Decode helper reduces the status to its text and
    // IsEndOfInput needs the error itself.
    Status status = DecodeYaml(yaml, {{"i", &record.integer}});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(IsEndOfInput(status.error())) << status.error().text;
    EXPECT_EQ(record, Record{});
  }
  Record record;
  // The input runs out here too, but inside an open sequence. That is a syntax error and must not
  // be mistaken for an empty file.
  Status malformed = DecodeYaml("[", {{"i", &record.integer}});
  ASSERT_FALSE(malformed.ok());
  EXPECT_FALSE(IsEndOfInput(malformed.error()));
}

}  // namespace
}  // namespace unitscope::config
