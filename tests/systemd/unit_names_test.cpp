/*
 * Pins down how unit names are turned into bus paths and types, and which listed units are kept.
 * Table rows give a name and the exact text expected for it. The selection tests build entries by
 * hand, run them through the filter with an include and an exclude pattern, and compare the
 * surviving names in order. The built-in patterns are also held against versions of themselves
 * compiled from their text, so both ways must select alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"

namespace unitscope::systemd {
namespace {

// A byte that is not kept becomes an underscore and its lowercase hex value without padding, so
// 0x01 gives "_1" and not "_01". A digit is escaped only in first place: "1abc" gives "_31abc",
// while "a1" stays. The empty name still yields "_", so the path never ends in a bare slash.
TEST(EscapeUnitName, EscapesEveryByteButLettersAndLaterDigits) {
  const struct {
    std::string name;
    std::string escaped;
  } cases[] = {
      {"sshd.service", "sshd_2eservice"},
      {"dev-sda1.swap", "dev_2dsda1_2eswap"},
      {"getty@tty1.service", "getty_40tty1_2eservice"},
      {"1abc", "_31abc"},
      {"a1", "a1"},
      {"", "_"},
      {"_", "_5f"},
      {"a b", "a_20b"},
      {std::string("a\x01z", 3), "a_1z"},
      {std::string("\x0f", 1), "_f"},
      {"\xc3\xa9", "_c3_a9"},
      {"\\x2d", "_5cx2d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeUnitName(c.name), c.escaped) << c.name;
  }
  EXPECT_EQ(UnitObjectPath("sshd.service"), "/org/freedesktop/systemd1/unit/sshd_2eservice");
}

// A name without a dot is its own type, and one ending in a dot has an empty type.
TEST(UnitType, IsTheTextAfterTheLastDot) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"sshd.service", "service"},
      {"dev-sda1.swap", "swap"},
      {"a.b.timer", "timer"},
      {"nodot", "nodot"},
      {"trailing.", ""},
      {".hidden", "hidden"},
      {"", ""},
      {"sys-devices-x.device", "device"},
  };
  for (const auto& c : cases) EXPECT_EQ(unitType(c.name), c.type) << c.name;
}

// Names and states are literals: a UnitEntry only views its texts.
UnitEntry Unit(std::string_view name, std::string_view load_state = "loaded") {
  UnitEntry unit;
  unit.name = name;
  unit.load_state = load_state;
  unit.active_state = "active";
  return unit;
}

// Copies the viewed names into owned strings, so the result can be compared with a list of
// strings.
std::vector<std::string> Names(const std::vector<UnitEntry>& units) {
  std::vector<std::string> names;
  for (const auto& unit : units) names.emplace_back(unit.name);
  return names;
}

// The load state must be exactly "loaded", case included, and only the ending ".device" excludes a
// unit: "a.device.mount" and "x.devices" stay.
TEST(FilterUnits, KeepsLoadedUnitsThatAreNotDevicesInOrder) {
  const std::vector<UnitEntry> units = {
      Unit("sys-devices-foo.device"),
      Unit("device.service"),
      Unit("zz.service"),
      Unit("missing.service", "not-found"),
      Unit("masked.socket", "masked"),
      Unit("Loaded.service", "Loaded"),
      Unit("a.device.mount"),
      Unit("x.devices"),
      Unit(".device"),
      Unit("plain"),
      Unit("tmp.mount"),
  };
  EXPECT_EQ(Names(filterUnits(units, IncludeUnitPattern(), ExcludeUnitPattern())),
            (std::vector<std::string>{"device.service", "zz.service", "a.device.mount", "x.devices",
                                      "plain", "tmp.mount"}));
}

TEST(FilterUnits, PatternsMustMatchTheWholeName) {
  auto include = CompileUnitPattern("ssh.*");
  auto exclude = CompileUnitPattern("ssh");
  ASSERT_TRUE(include->ok());
  // "sshd.service" survives because the exclude pattern covers only its start; "ssh" matches both
  // patterns, and the exclusion wins.
  const std::vector<UnitEntry> units = {Unit("sshd.service"), Unit("openssh.service"), Unit("ssh")};
  EXPECT_EQ(Names(filterUnits(units, *include, *exclude)),
            (std::vector<std::string>{"sshd.service"}));
}

// The fixed patterns are matched without RE2; the outcome must be RE2's for any name.
TEST(FilterUnits, FixedPatternsSelectAsTheirRegularExpressionsDo) {
  const auto include = CompileUnitPattern(kUnitIncludePattern);
  const auto exclude = CompileUnitPattern(kUnitExcludePattern);
  const std::string names[] = {"a.service",
                               "x.device",
                               ".device",
                               "device",
                               "a.devicex",
                               "a\n.device",
                               "a.device\n",
                               "line\nbreak",
                               "",
                               "caf\xc3\xa9.device",
                               "bad\xff.service",
                               "bad\xc3.device",
                               std::string("nul\0x.device", 12)};
  std::vector<UnitEntry> units;
  // The loop variable is a reference, so each entry views the array's own string, which outlives
  // the entries.
  for (const std::string& name : names) units.push_back(Unit(name));
  EXPECT_EQ(Names(filterUnits(units, IncludeUnitPattern(), ExcludeUnitPattern())),
            Names(filterUnits(units, *include, *exclude)));
  // Agreement alone would also hold for two equally wrong results, so the outcome is spelled out.
  // A newline or invalid UTF-8 drops a name even without the ".device" ending.
  EXPECT_EQ(Names(filterUnits(units, IncludeUnitPattern(), ExcludeUnitPattern())),
            (std::vector<std::string>{"a.service", "device", "a.devicex", ""}));
}

}  // namespace
}  // namespace unitscope::systemd
