#pragma once

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace unitscope::test {

// A bcrypt hash of the password at `cost`: 4, the least, unless a test needs the time a real
// one takes.
inline std::string Bcrypt(const std::string& password, unsigned long cost = 4) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt), nullptr);
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, data.get());
}

}  // namespace unitscope::test
