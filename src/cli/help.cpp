/*
 * Renders the option table as terminal help or as a troff page. OutputWidth picks a width; Usage
 * and LongHelp turn the visible table rows into pairs of strings, which TwoColumns lays out, with
 * Wrap breaking the second column. ManPage walks the same table but leaves line filling to troff
 * and passes names, help texts and notes through Troff for escaping. The functions return strings
 * and share no mutable state. The value notes and the description serve both LongHelp and ManPage,
 * so they must stay plain text without markup.
 */
#include "cli/help.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "cli/option_table.h"

namespace unitscope::cli {
namespace {

constexpr int kIndent = 2;
constexpr int kPadding = 2;
// An option column this wide or wider puts its help text on the next line.
constexpr size_t kWideColumn = 30;
// Beyond any real terminal; keeps the arithmetic on widths far from overflow.
constexpr int kWidestOutput = 1 << 16;

constexpr std::string_view kDescription =
    "Prometheus exporter for systemd: on every scrape it reads the units, the boot timeline and "
    "the hardware watchdog from systemd, and the cache, transaction and DNSSEC counters from "
    "systemd-resolved, over D-Bus.";

struct ValueNote {
  std::string_view title;
  std::string_view text;
};

// How values are written; shown by the long help and the man page.
constexpr ValueNote kValueNotes[] = {
    {"Durations",
     "Decimal numbers, each with an optional fraction and a unit (ns, us or µs, ms, s, m, h), "
     "with an optional leading sign, as in 300ms, 1.5s or 2m30s. 0 alone needs no unit."},
    {"Integers",
     "A decimal number, also with a fraction or an exponent, cut toward zero: 2.9 gives 2, 1e3 "
     "gives 1000."},
    {"Switches", "--NAME turns a switch on, --no-NAME turns it off, as in --no-insecure."},
    {"Argument files",
     "@FILE is replaced by the lines of FILE, one argument per line; lines that begin with # "
     "are skipped."},
    {"End of flags", "-- ends the flags; no plain argument is accepted."},
};

// Counts code points, not bytes, so that "µs" is 2 wide although it takes 3 bytes; a double-width
// or combining character still counts as one.
size_t DisplayWidth(std::string_view text) {
  // UTF-8: count every byte that does not continue a character.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Two columns: the first padded to the widest entry under kWideColumn, the second wrapped to
// what is left of the width.
std::string TwoColumns(const std::vector<std::pair<std::string, std::string>>& rows, int width) {
  size_t first = 0;
  for (const auto& row : rows) {
    size_t size = DisplayWidth(row.first);
    if (size > first && size < kWideColumn) first = size;
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(first + kPadding, ' ');
  // With a widest entry of 28 characters, such as "    --rate_limit_interval=1s", a width of 80
  // leaves 80 - 28 - 2 - 2 = 48. On a very narrow terminal this goes negative, which Wrap answers
  // with one word per line.
  const int text_width = width - static_cast<int>(first) - kPadding - kIndent;

  std::string out;
  for (const auto& [column, text] : rows) {
    size_t size = DisplayWidth(column);
    out += indent + column;
    std::vector<std::string> lines = Wrap(text, text_width);
    if (size >= kWideColumn) {
      out += "\n" + indent + offset;
    } else {
      // An entry narrower than kWideColumn took part in the maximum above, so size is at most
      // first and the unsigned subtraction cannot wrap around.
      out += std::string(first - size + kPadding, ' ');
    }
    // Wrap gives at least one line even for an empty text, so each row ends with a newline. The
    // first line needs no indent because the column or the offset already stands before it.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += indent + offset;
      out += lines[i] + "\n";
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> OptionRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& option : OptionTable()) {
    if (!option.hidden) rows.emplace_back(OptionColumn(option), std::string(option.help));
  }
  return rows;
}

// Text as troff prints it: no escape or request can hide in it.
std::string Troff(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Outside ASCII as a named code point, so the page needs no input encoding.
      int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      // The lead byte keeps its low bits and each continuation byte adds six: for "µ", C2 B5, the
      // mask 0x1F leaves 2, and 2 << 6 | 0x35 is 0xB5, written \[u00B5]. A stray continuation byte
      // becomes the replacement character U+FFFD.
      uint32_t code = length == 1 ? 0xFFFD : byte & (0x7F >> length);
      for (int i = 1; i < length; ++i) {
        // A sequence cut short stops before the byte that does not fit, so the outer loop still
        // handles that byte by itself.
        if (at + 1 >= text.size() || (static_cast<unsigned char>(text[at + 1]) & 0xC0) != 0x80) {
          code = 0xFFFD;
          break;
        }
        code = (code << 6) | (static_cast<unsigned char>(text[++at]) & 0x3F);
      }
      // Refuses what is no valid character: an ASCII character spelled in two bytes (C1 81 decodes
      // to 0x41), surrogates, and values above the Unicode range.
      if (code < 0x80 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
      out += fmt::format("\\[u{:04X}]", code);
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      // The result must stay on one line, since a line break would let the text after it start a
      // request; it is also why checking only the front character below is enough.
      out += ' ';
    } else {
      out += c;
    }
  }
  // A leading dot or quote would make the line a request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

int OutputWidth(const std::optional<std::string>& columns, std::optional<int> terminal_width) {
  if (columns && !columns->empty()) {
    int value = 0;
    const char* end = columns->data() + columns->size();
    auto [stop, error] = std::from_chars(columns->data(), end, value);
    // The whole string must be the number, so "120x" is passed over, as is a value too large for
    // int, and the terminal's width decides. A value that fits int but exceeds the limit is cut:
    // 70000 gives 65536.
    if (error == std::errc() && stop == end && value > 0) return std::min(value, kWidestOutput);
  }
  if (terminal_width && *terminal_width > 0) return std::min(*terminal_width, kWidestOutput);
  return 80;
}

// Fills lines greedily and collapses any run of blanks, line breaks included, to one space. Empty
// or blank text yields a single empty line, which TwoColumns relies on to end its row.
std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_width = 0;
  size_t at = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end == at) break;
    std::string_view word = text.substr(at, end - at);
    at = end;
    size_t word_width = DisplayWidth(word);
    // The 1 is the joining space: at width 10, "hello world" needs 5 + 1 + 5 = 11 and breaks.
    // Testing line_width first keeps an overlong word from leaving an empty line before it, and
    // the signed cast makes a negative width compare correctly.
    if (line_width > 0 && static_cast<long>(line_width + 1 + word_width) > width) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      line.clear();
      line_width = 0;
    }
    if (line_width > 0) {
      line += ' ';
      ++line_width;
    }
    line += word;
    line_width += word_width;
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string Usage(std::string_view program, int width) {
  return "usage: " + std::string(program) + " [<flags>]\n\nFlags:\n" +
         TwoColumns(OptionRows(), width);
}

std::string LongHelp(std::string_view program, int width) {
  std::string out = "usage: " + std::string(program) + " [<flags>]\n\n";
  for (const std::string& line : Wrap(kDescription, width)) out += line + "\n";
  out += "\nFlags:\n" + TwoColumns(OptionRows(), width);
  // The notes form a table of their own, so their column is sized by the longest title, "Argument
  // files", and not by the flags.
  std::vector<std::pair<std::string, std::string>> notes;
  for (const ValueNote& note : kValueNotes) notes.emplace_back(note.title, note.text);
  out += "\nValues:\n" + TwoColumns(notes, width);
  return out;
}

std::string ManPage(std::string_view program, std::string_view version) {
  std::string upper(program);
  // Only ASCII letters change, whatever the locale; the bytes of a UTF-8 character pass through
  // whole for Troff to decode.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  const std::string name = Troff(program);

  std::string page = fmt::format(
      ".TH \"{0}\" 1 \"\" \"{1} {2}\" \"User Commands\"\n"
      // No hyphenation: option names must read as they are typed.
      ".nh\n"
      ".SH NAME\n{1} \\- Prometheus exporter for systemd and systemd\\-resolved\n"
      ".SH SYNOPSIS\n.B {1}\n[\\fIflags\\fR]\n"
      ".SH DESCRIPTION\n{3}\n",
      Troff(upper), name, Troff(version), Troff(kDescription));
  page +=
      ".PP\nIt serves plain HTTP, by default on 127.0.0.1 port 9078: the metrics on /metrics, a "
      "health report on /healthz and a landing page on /. The listen address, the metrics "
      "path and the logging are set in the configuration file.\n";
  page += ".SH OPTIONS\n";
  for (const Flag& option : OptionTable()) {
    if (option.hidden) continue;
    // The .TP macro takes the next line as the tag and what follows as the indented body, so both
    // forms of the flag and its placeholder must stay on one line, with the help on the next.
    page += ".TP\n";
    if (option.short_name != 0) {
      page += fmt::format("\\fB\\-{}\\fR, ", Troff(std::string(1, option.short_name)));
    }
    page += fmt::format("\\fB\\-\\-{}\\fR", Troff(option.name));
    if (option.TakesValue()) page += fmt::format("=\\fI{}\\fR", Troff(Placeholder(option)));
    page += fmt::format("\n{}\n", Troff(option.help));
  }
  page += ".SH VALUES\n";
  for (const ValueNote& note : kValueNotes) {
    page += fmt::format(".TP\n{}\n{}\n", Troff(note.title), Troff(note.text));
  }
  page +=
      ".SH FILES\n.TP\n/etc/vela\\-exporter/unitscope.yaml\nThe default configuration file.\n"
      ".TP\n/var/log/vela\\-exporter/unitscope.log\nThe default log file, rotated by size and "
      "age.\n";
  page +=
      ".SH ENVIRONMENT\n.TP\nCOLUMNS\nThe width to which the help is wrapped.\n"
      ".TP\nDBUS_SYSTEM_BUS_ADDRESS\nThe system bus to read systemd and systemd\\-resolved "
      "on.\n";
  page +=
      ".SH EXIT STATUS\n0 after a stop by SIGINT or SIGTERM, and after a help request; 1 when "
      "the command line is wrong or the exporter cannot start or serve.\n";
  return page;
}

}  // namespace unitscope::cli
