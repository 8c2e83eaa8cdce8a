/*
 * Holds the one list of command-line flags and the ways to look them up and show them. Parsing,
 * completion and help can share it: FindLong and FindShort return pointers into the constant
 * array, or null when nothing matches, and these stay valid for the whole run. OptionColumn builds
 * the left-hand help text and calls Placeholder for what stands after the equals sign.
 */
#include "cli/option_table.h"

#include <cctype>

#include <fmt/format.h>

#include "common/go_text.h"

namespace unitscope::cli {
namespace {

// Rows are filled by position and listed in help in this order. A short name of 0 means there is
// none. A row either carries an action and an empty last member, or Action::kNone and the Options
// member it sets.
constexpr Flag kOptions[] = {
    {"help",
     'h',
     Kind::kSwitch,
     "",
     "Show context-sensitive help (also try --help-long and --help-man).",
     false,
     Action::kHelp,
     {}},
    {"scrape_uri", 's', Kind::kText, "", "Scrape URI", false, Action::kNone, &Options::scrape_uri},
    {"insecure", 0, Kind::kSwitch, "", "Ignore server certificate if using https, Default: false.",
     false, Action::kNone, &Options::insecure},
    {"config", 'c', Kind::kText, "/etc/vela-exporter/unitscope.yaml", "Configuration file", false,
     Action::kNone, &Options::config},
    {"rate_limit_interval", 0, Kind::kDuration, "1s", "rate limit interval", false, Action::kNone,
     &Options::rate_limit_interval},
    {"rate_limit_size", 0, Kind::kInteger, "100", "rate limit size", false, Action::kNone,
     &Options::rate_limit_size},
    {"use_ratelimit", 0, Kind::kSwitch, "", "use rate limit", false, Action::kNone,
     &Options::use_ratelimit},
    {"help-long", 0, Kind::kSwitch, "", "Generate long help.", true, Action::kHelpLong, {}},
    {"help-man", 0, Kind::kSwitch, "", "Generate a man page.", true, Action::kHelpMan, {}},
    {"completion-bash",
     0,
     Kind::kSwitch,
     "",
     "Output possible completions for the given args.",
     true,
     Action::kCompletionBash,
     {}},
    {"completion-script-bash",
     0,
     Kind::kSwitch,
     "",
     "Generate completion script for bash.",
     true,
     Action::kCompletionScriptBash,
     {}},
    {"completion-script-zsh",
     0,
     Kind::kSwitch,
     "",
     "Generate completion script for ZSH.",
     true,
     Action::kCompletionScriptZsh,
     {}},
};

}  // namespace

std::span<const Flag> OptionTable() {
  return kOptions;
}

// Expects the name without its dashes or "=value" and matches it exactly, case included;
// "no-insecure" finds nothing, so a caller must strip the "no-" itself.
const Flag* FindLong(std::string_view name) {
  for (const Flag& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const Flag* FindShort(std::string_view letter) {
  if (letter.size() != 1) return nullptr;
  for (const Flag& option : kOptions) {
    // Without the test for 0, a NUL character as the letter would match the first flag that has no
    // short name.
    if (option.short_name != 0 && option.short_name == letter.front()) return &option;
  }
  return nullptr;
}

// Shows the default when there is one, quoted for text, so rate_limit_size gives 100; without a
// default the name stands in, so scrape_uri gives SCRAPE_URI.
std::string Placeholder(const Flag& option) {
  if (option.default_text.empty()) {
    std::string upper(option.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }
  if (option.kind == Kind::kText) return GoQuote(option.default_text);
  return std::string(option.default_text);
}

std::string OptionColumn(const Flag& option) {
  // Four spaces take the place of "-c, ", so the long names line up whether or not a short one
  // exists.
  std::string column = option.short_name != 0
                           ? fmt::format("-{}, --{}", option.short_name, option.name)
                           : fmt::format("    --{}", option.name);
  if (option.TakesValue()) column += fmt::format("={}", Placeholder(option));
  return column;
}

}  // namespace unitscope::cli
