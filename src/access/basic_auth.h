#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// checked against a dummy hash at the cost of one of the users, picked by a keyed hash of the
// name: it costs what a wrong password of some user does, the same each time, so that timing
// does not tell which names exist even when the users' costs differ.
// Safe to use from any thread.
class BasicAuth {
 public:
  using Verifier = std::function<bool(const std::string& password, const std::string& hash)>;

  static constexpr size_t kCacheEntries = 1024;

  explicit BasicAuth(std::map<std::string, std::string> users, Verifier verify = BcryptMatches);
  // The users of a reloaded configuration: the key, the verifier and the verified logins of
  // every user whose stored hash is unchanged carry over, so that a reload does not send every
  // scraper back to bcrypt; a changed hash drops its user's logins.
  BasicAuth(std::map<std::string, std::string> users, const BasicAuth& previous);

  // Whether the login is known to be good from the cache; false means "not known".
  bool Cached(const BasicCredentials& login) const;
  // Verifies the login, running bcrypt unless the cache knows it; may take ~100 ms.
  bool Check(const BasicCredentials& login);

  // The bcrypt cost the dummy hash for an unknown user name has.
  int DummyCost(const std::string& user) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest Key(const BasicCredentials& login, const std::string& hash) const;
  const std::string& DummyHash(int cost);

  const std::map<std::string, std::string> users_;
  const Verifier verify_;
  std::array<unsigned char, 32> key_{};
  std::vector<int> costs_;  // of the users' hashes, in name order

  // Made at the first unknown user of each cost, off the I/O threads: bcrypt is slow.
  std::mutex dummy_mu_;
  std::map<int, std::string> dummies_;

  mutable std::mutex mu_;
  std::map<Digest, std::string> verified_;  // to the user, so that a reload can sort them
  std::deque<Digest> order_;                // oldest first, for eviction
};

}  // namespace unitscope::access
