#include "access/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bcrypt_hash.h"

namespace unitscope::access {
namespace {

using test::Bcrypt;

using Users = std::map<std::string, std::string>;

TEST(BasicAuthTest, ParsesTheAuthorizationValue) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> login;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", std::pair{"alice", "secret"}},
      {"basic   YWxpY2U6c2VjcmV0  ", std::pair{"alice", "secret"}},
      {"BASIC YWxpY2U6Og==", std::pair{"alice", ":"}},  // alice::
      {"Basic YWxpY2U6", std::pair{"alice", ""}},
      {"Basic OnNlY3JldA==", std::pair{"", "secret"}},
      {"Basic YWxpY2U=", std::nullopt},  // no colon
      {"Basic YWxpY2U6c2VjcmV0=", std::nullopt},
      {"Basic YWxp!2U6c2VjcmV0", std::nullopt},
      {"Basic ====", std::nullopt},
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto login = ParseBasicAuthorization(c.value);
    ASSERT_EQ(login.has_value(), c.login.has_value());
    if (!login) continue;
    EXPECT_EQ(login->user, c.login->first);
    EXPECT_EQ(login->password, c.login->second);
  }
}

TEST(BasicAuthTest, BcryptComesFromTheSystem) {
  const std::string hash = Bcrypt("secret");
  ASSERT_TRUE(hash.starts_with("$2b$04$")) << hash;
  EXPECT_TRUE(BcryptMatches("secret", hash));
  EXPECT_FALSE(BcryptMatches("Secret", hash));
  EXPECT_FALSE(BcryptMatches("", hash));
  // A NUL would end the C string early: "secret\0x" must not pass for "secret".
  EXPECT_FALSE(BcryptMatches(std::string("secret\0x", 8), hash));
  // The other prefixes of the format verify too.
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string other = hash;
    other.replace(0, 4, prefix);
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_r("secret", other.c_str(), data.get());
    ASSERT_NE(hashed, nullptr);
    EXPECT_TRUE(BcryptMatches("secret", hashed)) << prefix;
  }
}

// Counts bcrypt runs, verifying for real.
struct CountingVerifier {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  BasicAuth::Verifier Get() const {
    return [runs = runs](const std::string& password, const std::string& hash) {
      ++*runs;
      return BcryptMatches(password, hash);
    };
  }
};

TEST(BasicAuthTest, PaysBcryptOncePerGoodLogin) {
  CountingVerifier counter;
  BasicAuth auth({{"alice", Bcrypt("secret")}, {"bob", Bcrypt("hunter2")}}, counter.Get());
  const BasicCredentials alice{"alice", "secret"};

  EXPECT_FALSE(auth.Cached(alice));
  EXPECT_TRUE(auth.Check(alice));
  EXPECT_EQ(*counter.runs, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(auth.Cached(alice));
    EXPECT_TRUE(auth.Check(alice));
  }
  EXPECT_EQ(*counter.runs, 1);

  // Wrong passwords are never remembered: each costs a bcrypt run, as does an unknown user.
  struct Case {
    BasicCredentials login;
    bool good;
  };
  const Case cases[] = {
      {{"alice", "Secret"}, false},   {{"alice", "Secret"}, false},   {{"alice", ""}, false},
      {{"mallory", "secret"}, false}, {{"mallory", "secret"}, false}, {{"", ""}, false},
      {{"bob", "secret"}, false},     {{"bob", "hunter2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login.user + ":" + c.login.password);
    int before = *counter.runs;
    EXPECT_FALSE(auth.Cached(c.login));
    EXPECT_EQ(auth.Check(c.login), c.good);
    EXPECT_EQ(*counter.runs, before + 1);
  }
  EXPECT_TRUE(auth.Cached({"bob", "hunter2"}));
  EXPECT_TRUE(auth.Cached(alice));
}

TEST(BasicAuthTest, ANewHashForgetsTheOldPassword) {
  const BasicCredentials old_login{"alice", "secret"};
  BasicAuth before({{"alice", Bcrypt("secret")}});
  ASSERT_TRUE(before.Check(old_login));
  // A reloaded file gives a new BasicAuth, whose cache starts empty.
  CountingVerifier counter;
  BasicAuth after({{"alice", Bcrypt("changed")}}, counter.Get());
  EXPECT_FALSE(after.Cached(old_login));
  EXPECT_FALSE(after.Check(old_login));
  EXPECT_TRUE(after.Check({"alice", "changed"}));
  EXPECT_EQ(*counter.runs, 2);
}

// A reload builds the users anew from the previous ones: the logins of users whose hash stayed
// are still known, those of a changed or removed user are not.
TEST(BasicAuthTest, AReloadKeepsTheLoginsOfUnchangedUsers) {
  CountingVerifier counter;
  const std::string alice = Bcrypt("secret");
  const std::string bob = Bcrypt("hunter2");
  BasicAuth before({{"alice", alice}, {"bob", bob}, {"carol", Bcrypt("pass")}}, counter.Get());
  for (const BasicCredentials& login :
       {BasicCredentials{"alice", "secret"}, BasicCredentials{"bob", "hunter2"},
        BasicCredentials{"carol", "pass"}}) {
    ASSERT_TRUE(before.Check(login));
  }
  ASSERT_EQ(*counter.runs, 3);

  BasicAuth after({{"alice", alice}, {"bob", Bcrypt("changed")}, {"dave", bob}}, before);
  struct Case {
    BasicCredentials login;
    bool cached;
  };
  const Case cases[] = {
      {{"alice", "secret"}, true},   // unchanged
      {{"bob", "hunter2"}, false},   // a new hash
      {{"carol", "pass"}, false},    // gone
      {{"dave", "hunter2"}, false},  // bob's old hash, but never verified as dave
  };
  for (const Case& c : cases) {
    EXPECT_EQ(after.Cached(c.login), c.cached) << c.login.user;
  }
  EXPECT_FALSE(after.Check({"bob", "hunter2"}));
  EXPECT_TRUE(after.Check({"bob", "changed"}));
  // The verifier came along too.
  EXPECT_EQ(*counter.runs, 5);
  // And a second reload still carries what the first did.
  BasicAuth again({{"alice", alice}, {"bob", Bcrypt("changed")}}, after);
  EXPECT_TRUE(again.Cached({"alice", "secret"}));
}

// An unknown name is checked against a dummy hash at the cost of some user, picked by a keyed hash
// of the name: the same name always costs the same, and every user's cost gets picked by some.
TEST(BasicAuthTest, AnUnknownUserCostsWhatSomeUserCosts) {
  auto seen = std::make_shared<std::vector<std::string>>();
  BasicAuth::Verifier record = [seen](const std::string&, const std::string& hash) {
    seen->push_back(hash);
    return false;
  };
  BasicAuth auth({{"alice", Bcrypt("secret", 4)}, {"bob", Bcrypt("hunter2", 5)}}, record);
  auto cost_of = [](const std::string& hash) { return hash.substr(0, 7); };
  std::set<std::string> costs;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "nobody" + std::to_string(i);
    const int cost = auth.DummyCost(name);
    ASSERT_TRUE(cost == 4 || cost == 5) << cost;
    seen->clear();
    EXPECT_FALSE(auth.Check({name, "x"}));
    EXPECT_FALSE(auth.Check({name, "y"}));
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ(cost_of((*seen)[0]), cost == 4 ? "$2b$04$" : "$2b$05$") << name;
    EXPECT_EQ((*seen)[0], (*seen)[1]) << name;
    costs.insert(cost_of((*seen)[0]));
  }
  EXPECT_EQ(costs.size(), 2u);

  // The pick is per process, not per configuration: a reload keeps it.
  BasicAuth reloaded({{"alice", Bcrypt("secret", 4)}, {"bob", Bcrypt("hunter2", 5)}}, auth);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "nobody" + std::to_string(i);
    EXPECT_EQ(reloaded.DummyCost(name), auth.DummyCost(name)) << name;
  }
  // One user: its cost, whatever the name; odd cost fields fall back to bcrypt's usual 10.
  EXPECT_EQ(BasicAuth(Users{{"alice", Bcrypt("secret", 6)}}).DummyCost("anyone"), 6);
  EXPECT_EQ(BasicAuth(Users{{"alice", "$2b$99$x"}}).DummyCost("anyone"), 10);
  EXPECT_EQ(BasicAuth(Users{{"alice", "plain"}}).DummyCost("anyone"), 10);
}

TEST(BasicAuthTest, TheCacheIsBounded) {
  // Every password of one user verifies, so that each login is a new cache entry.
  BasicAuth auth({{"alice", "$2b$04$anything"}},
                 [](const std::string&, const std::string&) { return true; });
  for (size_t i = 0; i <= BasicAuth::kCacheEntries; ++i) {
    ASSERT_TRUE(auth.Check({"alice", std::to_string(i)}));
  }
  EXPECT_FALSE(auth.Cached({"alice", "0"}));
  EXPECT_TRUE(auth.Cached({"alice", "1"}));
  EXPECT_TRUE(auth.Cached({"alice", std::to_string(BasicAuth::kCacheEntries)}));
}

TEST(BasicAuthTest, ConcurrentLoginsShareTheCache) {
  CountingVerifier counter;
  BasicAuth auth({{"alice", Bcrypt("secret")}, {"bob", Bcrypt("hunter2")}}, counter.Get());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        BasicCredentials login =
            (i + t) % 2 ? BasicCredentials{"alice", "secret"} : BasicCredentials{"bob", "hunter2"};
        if (!auth.Cached(login) && !auth.Check(login)) ++wrong;
        if (auth.Check({"mallory", "x"})) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(auth.Cached({"alice", "secret"}));
}

}  // namespace
}  // namespace unitscope::access
