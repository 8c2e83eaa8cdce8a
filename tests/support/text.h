#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace unitscope::test {

// How often `part` occurs in `text`, overlapping occurrences included.
size_t Count(const std::string& text, const std::string& part);

// The lines of `text`, without their line ends; a last line end starts no empty line.
std::vector<std::string> Lines(const std::string& text);

}  // namespace unitscope::test
