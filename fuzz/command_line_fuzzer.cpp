// Command lines, with an argument file, through the whole parse: options, values, "@" files,
// help and the hidden help, man page and completion options. The parse must always come back
// (with the options, or with an Exit to carry out); beyond crashes and sanitizer reports, it
// traps on an exit status other than 0 and 1, on an error that is not the one-line report, and
// when the same command line gives another outcome the second time.
//
// The input is NUL-separated: the value of $COLUMNS (empty: unset), the content of the argument
// file, then the arguments. An argument or file line "@F..." names that file.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.h"

namespace {

using unitscope::cli::Environment;
using unitscope::cli::Exit;
using unitscope::cli::Options;
using unitscope::cli::ParseCommandLine;
using unitscope::cli::ParseOutcome;

// The argument file, in a directory of its own that goes when the fuzzer ends.
const std::string& ArgumentFile() {
  static const std::string* const path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/unitscope-cli-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* file = new std::string(pattern + "/args");
    static const std::string dir = pattern;
    std::atexit([] {
      ::unlink((dir + "/args").c_str());
      ::rmdir(dir.c_str());
    });
    return file;
  }();
  return *path;
}

std::string NameFile(std::string_view text) {
  if (!text.starts_with("@F")) return std::string(text);
  return "@" + ArgumentFile() + std::string(text.substr(2));
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool SameOutcome(const ParseOutcome& a, const ParseOutcome& b) {
  if (a.index() != b.index()) return false;
  if (const auto* exit = std::get_if<Exit>(&a)) {
    const auto& other = std::get<Exit>(b);
    return exit->status == other.status && exit->standard_output == other.standard_output &&
           exit->standard_error == other.standard_error;
  }
  const auto& x = std::get<Options>(a);
  const auto& y = std::get<Options>(b);
  return x.scrape_uri == y.scrape_uri && x.insecure == y.insecure && x.config == y.config &&
         x.rate_limit_interval == y.rate_limit_interval && x.rate_limit_size == y.rate_limit_size &&
         x.use_ratelimit == y.use_ratelimit;
}

void CheckExit(const Exit& exit) {
  if (exit.status != 0 && exit.status != 1) __builtin_trap();
  if (exit.status == 1) {
    // One line: the program, the reason and the hint, nothing on standard output.
    const std::string_view text = exit.standard_error;
    if (!text.starts_with("unitscope: error: ") || !text.ends_with(", try --help\n") ||
        !exit.standard_output.empty()) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts =
      Split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  Environment environment;
  if (!parts[0].empty()) environment.columns = std::string(parts[0]);
  std::string content;
  if (parts.size() > 1) {
    for (std::string_view line : Split(parts[1], '\n')) content += NameFile(line) + "\n";
  }
  {
    std::ofstream file(ArgumentFile(), std::ios::binary | std::ios::trunc);
    file << content;
  }
  std::vector<std::string> argv = {"/usr/local/bin/unitscope"};
  for (size_t i = 2; i < parts.size(); ++i) argv.push_back(NameFile(parts[i]));

  ParseOutcome outcome = ParseCommandLine(argv, environment);
  if (const auto* exit = std::get_if<Exit>(&outcome)) CheckExit(*exit);
  if (!SameOutcome(outcome, ParseCommandLine(argv, environment))) __builtin_trap();
  return 0;
}
