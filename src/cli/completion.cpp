#include "cli/completion.h"

#include <fmt/format.h>

#include "cli/option_table.h"

namespace unitscope::cli {
namespace {

// Whether `word`, typed before the current one, leaves an option waiting for its value.
bool AwaitsValue(std::string_view word) {
  if (word.starts_with("--")) {
    if (word.find('=') != std::string_view::npos) return false;
    const Flag* option = FindLong(word.substr(2));
    return option != nullptr && option->TakesValue();
  }
  if (word.size() < 2 || word.front() != '-') return false;
  // Bundled short options: switches go on to the next letter, a value option takes the rest.
  for (size_t at = 1; at < word.size(); ++at) {
    const Flag* option = FindShort(word.substr(at, 1));
    if (option == nullptr) return false;
    if (option->TakesValue()) return at + 1 == word.size();
  }
  return false;
}

// A name fit for a shell function: "_" and the program's name.
std::string FunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += word ? c : '_';
  }
  return name;
}

// For a comment line: nothing that would end it.
std::string Printable(std::string_view text) {
  std::string printable(text);
  for (char& c : printable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return printable;
}

// Single-quoted for a shell.
std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::vector<std::string> Complete(const std::vector<std::string>& words) {
  std::string_view current = words.empty() ? std::string_view() : std::string_view(words.back());
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--") return {};  // options have ended
  }
  if (words.size() >= 2 && AwaitsValue(words[words.size() - 2])) return {};
  if (!current.starts_with("-") || current.find('=') != std::string_view::npos) return {};

  std::vector<std::string> candidates;
  if (!current.starts_with("--") && current.size() > 1) {
    // A short option: only a whole one is worth confirming.
    if (current.size() == 2 && FindShort(current.substr(1)) != nullptr) {
      candidates.emplace_back(current);
    }
    return candidates;
  }
  const bool negated = current.starts_with("--no-");
  for (const Flag& option : OptionTable()) {
    if (option.hidden) continue;
    std::string name = "--" + std::string(option.name);
    if (name.starts_with(current)) candidates.push_back(name);
    if (negated && option.kind == Kind::kSwitch) {
      std::string off = "--no-" + std::string(option.name);
      if (off.starts_with(current)) candidates.push_back(off);
    }
  }
  return candidates;
}

std::string BashCompletionScript(std::string_view program) {
  return fmt::format(
      "# bash completion for {0}; load it with: source <({0} --completion-script-bash "
      "2>/dev/null)\n"
      "{1}() {{\n"
      "  local IFS=$'\\n'\n"
      "  COMPREPLY=($(\"${{COMP_WORDS[0]}}\" --completion-bash "
      "\"${{COMP_WORDS[@]:1:COMP_CWORD}}\" 2>/dev/null))\n"
      "}}\n"
      "complete -o default -F {1} {2}\n",
      Printable(program), FunctionName(program) + "_bash_complete", ShellQuote(program));
}

std::string ZshCompletionScript(std::string_view program) {
  // Sourced, it registers itself; autoloaded from $fpath as _<program>, it completes.
  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}; load it with: source <({0} --completion-script-zsh 2>/dev/null)\n"
      "{1}() {{\n"
      "  local -a candidates\n"
      "  candidates=(${{(f)\"$(${{words[1]}} --completion-bash \"${{(@)words[2,CURRENT]}}\" "
      "2>/dev/null)\"}})\n"
      "  if (( ${{#candidates}} )); then\n"
      "    compadd -- \"${{candidates[@]}}\"\n"
      "  else\n"
      "    _files\n"
      "  fi\n"
      "}}\n"
      "if [[ \"${{funcstack[1]}}\" == {1} ]]; then\n"
      "  {1} \"$@\"\n"
      "else\n"
      "  (( ${{+functions[compdef]}} )) || {{ autoload -Uz compinit && compinit }}\n"
      "  compdef {1} {2}\n"
      "fi\n",
      Printable(program), FunctionName(program), ShellQuote(program));
}

}  // namespace unitscope::cli
