#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace unitscope::test {

// Compares with a golden file; UNITSCOPE_UPDATE_GOLDEN=1 rewrites it instead.
inline void ExpectGolden(const std::string& text, const std::string& path) {
  if (std::getenv("UNITSCOPE_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << text;
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << path;
}

}  // namespace unitscope::test
