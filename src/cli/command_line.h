#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "common/result.h"

namespace unitscope::cli {

// What the parse needs to know of its surroundings, so that tests can set it.
struct Environment {
  std::string version = "1.0.0";
  std::optional<std::string> columns;        // $COLUMNS, when set
  std::optional<int> stderr_terminal_width;  // when standard error is a terminal
  std::optional<int> stdout_terminal_width;  // when standard output is a terminal

  static Environment OfProcess(std::string version);
};

// The process must end instead of going on: print these and exit with the status.
struct Exit {
  int status = 0;
  std::string standard_output;
  std::string standard_error;
};

// The option values, or what to do instead (help, a hidden option, an error).
using ParseOutcome = std::variant<Options, Exit>;

// Reads the command line; argv[0] names the program. Never throws.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv, const Environment& environment);

// Writes what the outcome says, then ends the process with its status, without static
// destructors (other threads may exist).
[[noreturn]] void CarryOut(const Exit& exit);

// The last component of argv[0]: what messages call the program.
std::string ProgramName(const std::vector<std::string>& argv);

// A decimal floating-point number cut toward zero: "2.9" is 2, "1e3" is 1000, "-0.5" is 0.
Result<int64_t> ParseInteger(std::string_view text);

}  // namespace unitscope::cli
