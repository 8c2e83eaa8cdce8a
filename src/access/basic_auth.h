#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace unitscope::access {

// User and password from an "Authorization: Basic ..." value; nothing if it is not one.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

// Whether a password matches a bcrypt hash, by the system's crypt_r.
bool BcryptMatches(const std::string& password, const std::string& hash);

// The users of one web configuration and the logins already verified against their hashes.
// bcrypt is slow on purpose, and a scraper sends the same login every few seconds: a login that
// verified once is remembered, as a keyed hash of user, password and stored hash (never the
// password itself), so later ones cost a hash instead of a bcrypt run. An unknown user is
// checked against a dummy hash of the same cost, so that it costs what a wrong password does.
// Safe to use from any thread.
class BasicAuth {
 public:
  using Verifier = std::function<bool(const std::string& password, const std::string& hash)>;

  static constexpr size_t kCacheEntries = 1024;

  explicit BasicAuth(std::map<std::string, std::string> users, Verifier verify = BcryptMatches);

  // Whether the login is known to be good from the cache; false means "not known".
  bool Cached(const BasicCredentials& login) const;
  // Verifies the login, running bcrypt unless the cache knows it; may take ~100 ms.
  bool Check(const BasicCredentials& login);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest Key(const BasicCredentials& login, const std::string& hash) const;

  const std::map<std::string, std::string> users_;
  const Verifier verify_;
  // Made at the first unknown user, off the I/O threads: bcrypt at the users' cost is slow.
  std::once_flag dummy_once_;
  std::string dummy_hash_;
  std::array<unsigned char, 32> key_{};

  mutable std::mutex mu_;
  std::set<Digest> verified_;
  std::deque<Digest> order_;  // oldest first, for eviction
};

}  // namespace unitscope::access
