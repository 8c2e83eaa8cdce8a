#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace unitscope::cli {

// What may follow the words already typed; the last word is the one being completed (empty
// when the cursor stands after a blank). Option names for a word that begins with "-",
// nothing where a value or a plain argument goes: the shell then completes file names.
std::vector<std::string> Complete(const std::vector<std::string>& words);

// Completion scripts to source; both ask the program itself through --completion-bash.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

}  // namespace unitscope::cli
