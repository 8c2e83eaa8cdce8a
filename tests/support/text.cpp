/*
 * String searches that keep no state.
 */
#include "support/text.h"

namespace unitscope::test {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Advancing by one character keeps overlaps: "aa" in "aaa" counts 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // For "a\nb\n" this ends at 4, the size, so the result is two lines.
    at = end + 1;
  }
  return lines;
}

}  // namespace unitscope::test
