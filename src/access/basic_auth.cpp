/*
 * Parses Basic authorization values and checks logins against stored bcrypt hashes, with a cache
 * of keyed digests in front of crypt_r. Check derives a digest from the login and the stored hash
 * and calls the verifier only if verified_ lacks it; Cached does the lookup alone. An unknown user
 * goes through DummyCost and DummyHash to the same verifier, and the result is ignored. users_,
 * costs_ and key_ are read without a lock because only the constructors set them; mu_ guards
 * verified_ together with order_, and dummy_mu_ guards dummies_.
 */
#include "access/basic_auth.h"

#include <crypt.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace unitscope::access {
namespace {

// Gives -1 for '=' too, so the caller has to deal with padding before it asks.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, as clients send it; nothing on any other text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Whole groups of four keep text[i + j] in range below. Empty text passes and decodes to an
  // empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group: "QQ==" decodes to "A", while
      // "Q===" fails because its second character goes to Base64Value.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      values[j] = Base64Value(c);
      if (values[j] < 0) return std::nullopt;
    }
    // Four 6-bit values fill 24 bits: "QUJD" is 16, 20, 9, 3, which makes 0x414243, or "ABC". Each
    // '=' takes one byte off the end.
    unsigned bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

// The cost field of "$2b$NN$...", when it is one bcrypt takes.
int BcryptCost(const std::string& hash) {
  constexpr int kDefault = 10;
  // The size test comes first so that the fixed indexes exist. "$2b$12$..." has '1' and '2' at
  // places 4 and 5 and gives 12; any other shape gives the default, so every user still has an
  // entry in costs_.
  if (hash.size() < 7 || hash[0] != '$' || hash[3] != '$' || hash[6] != '$') return kDefault;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return kDefault;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31 ? cost : kDefault;
}

// A hash of random bytes at `cost`, matched by no password anyone sends.
std::string MakeDummyHash(int cost) {
  unsigned char entropy[16] = {};
  RAND_bytes(entropy, sizeof entropy);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(entropy), sizeof entropy, salt,
                       sizeof salt) == nullptr) {
    return {};
  }
  // crypt_data is large, hence the heap, and make_unique zeroes it, as crypt_r needs before its
  // first use.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r("not a password of anyone", salt, data.get());
  // crypt_r reports failure by null or by a string that starts with '*', which no bcrypt hash
  // does.
  if (hashed == nullptr || hashed[0] == '*') return {};
  return hashed;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  constexpr std::string_view kScheme = "Basic ";
  // The view need not end in a NUL, so the length is checked before strncasecmp reads it. The
  // scheme matches in any case, "basic " included.
  if (value.size() < kScheme.size() ||
      ::strncasecmp(value.data(), kScheme.data(), kScheme.size()) != 0) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto decoded = DecodeBase64(value);
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold more of them: "bob:a:b" is user "bob" with
  // password "a:b". Either part may be empty.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials login{decoded->substr(0, colon), decoded->substr(colon + 1)};
  // substr made copies, so wiping the decoded text leaves the login intact.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return login;
}

bool BcryptMatches(const std::string& password, const std::string& hash) {
  // crypt_r reads a C string: a password with a NUL in it would be cut short and could match.
  bool usable = password.find('\0') == std::string::npos;
  auto data = std::make_unique<crypt_data>();
  // A bcrypt hash begins with its own cost and salt, so the stored hash serves as the setting and
  // the right password reproduces it whole.
  const char* hashed = crypt_r(usable ? password.c_str() : "", hash.c_str(), data.get());
  // Equal lengths are established before CRYPTO_memcmp, which reads hash.size() bytes from both
  // sides and takes the same time wherever they differ.
  bool match = usable && hashed != nullptr && hashed[0] != '*' &&
               std::strlen(hashed) == hash.size() &&
               CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0;
  // hashed points into this block, so the wipe has to follow the comparison.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Verifier verify)
    : users_(std::move(users)), verify_(std::move(verify)) {
  RAND_bytes(key_.data(), static_cast<int>(key_.size()));
  for (const auto& [user, hash] : users_) costs_.push_back(BcryptCost(hash));
}

// The key must be copied along with the digests: under another key, Key would give different
// values and no carried login would be found.
BasicAuth::BasicAuth(std::map<std::string, std::string> users, const BasicAuth& previous)
    : users_(std::move(users)), verify_(previous.verify_), key_(previous.key_) {
  for (const auto& [user, hash] : users_) costs_.push_back(BcryptCost(hash));
  // Other threads may still be in Check on the previous object and adding to its cache.
  std::lock_guard lock(previous.mu_);
  // Going by order_ keeps the age order for eviction. The at() below relies on order_ and
  // verified_ holding the same digests.
  for (const Digest& digest : previous.order_) {
    const std::string& user = previous.verified_.at(digest);
    auto now = users_.find(user);
    auto before = previous.users_.find(user);
    if (now == users_.end() || before == previous.users_.end() || now->second != before->second) {
      continue;
    }
    verified_.emplace(digest, user);
    order_.push_back(digest);
  }
}

int BasicAuth::DummyCost(const std::string& user) const {
  // Without users there is no cost to copy, and the modulo below would divide by zero.
  if (costs_.empty()) return 10;
  // Its own input space, so that it says nothing about the digests of the cache.
  std::string input = "unknown user";
  input += '\0';
  input += user;
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data(), &length);
  uint64_t pick = 0;
  std::memcpy(&pick, digest.data(), sizeof pick);
  // With three users a pick of 7 gives index 1. A cost that several users share is in the list
  // once for each of them, so it is picked more often.
  return costs_[pick % costs_.size()];
}

const std::string& BasicAuth::DummyHash(int cost) {
  std::lock_guard lock(dummy_mu_);
  auto it = dummies_.find(cost);
  // The lock stays held while the hash is made, so each cost is hashed once and other callers
  // wait. The reference outlives the lock because map entries do not move and none is erased.
  if (it == dummies_.end()) it = dummies_.emplace(cost, MakeDummyHash(cost)).first;
  return it->second;
}

BasicAuth::Digest BasicAuth::Key(const BasicCredentials& login, const std::string& hash) const {
  // Lengths first, so that no two logins give the same input.
  std::string input;
  // User "ab" with password "c" and user "a" with "bc" join to the same text, but their lengths 2,
  // 1 and 1, 2 keep them apart.
  for (const std::string* part : {&login.user, &login.password, &hash}) {
    uint64_t size = part->size();
    input.append(reinterpret_cast<const char*>(&size), sizeof size);
    input += *part;
  }
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data(), &length);
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

bool BasicAuth::Cached(const BasicCredentials& login) const {
  auto user = users_.find(login.user);
  if (user == users_.end()) return false;
  Digest key = Key(login, user->second);
  std::lock_guard lock(mu_);
  return verified_.contains(key);
}

bool BasicAuth::Check(const BasicCredentials& login) {
  auto user = users_.find(login.user);
  if (user == users_.end()) {
    verify_(login.password, DummyHash(DummyCost(login.user)));
    return false;
  }
  Digest key = Key(login, user->second);
  {
    // Released before the verifier runs, so that one slow bcrypt run does not hold up lookups of
    // other logins.
    std::lock_guard lock(mu_);
    if (verified_.contains(key)) return true;
  }
  // Failures are not remembered: each wrong password costs a full run.
  if (!verify_(login.password, user->second)) return false;
  std::lock_guard lock(mu_);
  // Two threads may verify the same login at once. Only the one that inserts appends to order_, so
  // a digest is there once and an eviction removes it from both.
  if (verified_.emplace(key, login.user).second) {
    order_.push_back(key);
    // The 1025th login pushes out the one added first; a cache hit does not renew an entry's age.
    if (order_.size() > kCacheEntries) {
      verified_.erase(order_.front());
      order_.pop_front();
    }
  }
  return true;
}

}  // namespace unitscope::access
