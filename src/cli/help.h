#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unitscope::cli {

// The width help texts are wrapped to: COLUMNS when it holds a positive number, else the
// terminal's width, else 80.
int OutputWidth(const std::optional<std::string>& columns, std::optional<int> terminal_width);

// Words of `text` on lines of at most `width` characters; a longer word stands on a line alone.
std::vector<std::string> Wrap(std::string_view text, int width);

// What a help request prints: the usage line and the visible options with their help texts.
std::string Usage(std::string_view program, int width);
// The usage with a description and how values are written.
std::string LongHelp(std::string_view program, int width);
// A manual page in troff (man macros).
std::string ManPage(std::string_view program, std::string_view version);

}  // namespace unitscope::cli
