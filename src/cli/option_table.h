#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/options.h"

namespace unitscope::cli {

enum class Kind { kSwitch, kText, kDuration, kInteger };

// What reading an option does besides storing a value. Hidden options act as soon as they are
// read; a help request waits until the whole command line has been read.
enum class Action {
  kNone,
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
};

// One row of the command line: everything the parser, the usage, the man page and the
// completion know about an option.
struct Flag {
  using Field = std::variant<std::monostate, bool Options::*, std::string Options::*,
                             std::chrono::nanoseconds Options::*, int64_t Options::*>;

  std::string_view name;
  char short_name;  // 0: none
  Kind kind;
  std::string_view default_text;  // as the usage shows it; empty: none
  std::string_view help;
  bool hidden;
  Action action;
  Field field;  // where the value goes; monostate for options that only act

  bool TakesValue() const { return kind != Kind::kSwitch; }
};

// In the order the usage lists them.
std::span<const Flag> OptionTable();

const Flag* FindLong(std::string_view name);
// `letter` is one UTF-8 character.
const Flag* FindShort(std::string_view letter);

// What the usage shows in the option column: "-c, --config=\"/etc/...\"", "    --insecure".
std::string OptionColumn(const Flag& option);
// The value's placeholder: the default (quoted for text), or the name in capitals.
std::string Placeholder(const Flag& option);

}  // namespace unitscope::cli
