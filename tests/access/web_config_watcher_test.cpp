#include "access/web_config_watcher.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_certs.h"

namespace unitscope::access {
namespace {

using namespace std::chrono_literals;

std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, data.get());
}

class WebConfigWatcherTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    // Written aside and renamed over, so that a reader never sees half a file.
    std::ofstream(path_ + ".new") << text;
    std::filesystem::rename(path_ + ".new", path_);
  }

  test::TempDir dir_;
  const std::string path_ = dir_.path() + "/web.yml";
};

// A reload, for whatever change, keeps the logins already verified for users whose hash stayed.
TEST_F(WebConfigWatcherTest, AReloadKeepsTheLoginsOfUnchangedUsers) {
  const std::string alice = Bcrypt("one");
  Write("basic_auth_users:\n  alice: " + alice + "\n  bob: " + Bcrypt("two") + "\n");
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  ASSERT_TRUE(web->Current()->auth->Check({"alice", "one"}));
  ASSERT_TRUE(web->Current()->auth->Check({"bob", "two"}));

  Write("basic_auth_users:\n  alice: " + alice + "\n  bob: " + Bcrypt("three") + "\n");
  const auto first = web->Current();
  ASSERT_TRUE(web->Reload().ok());
  const auto second = web->Current();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->auth->Cached({"alice", "one"}));
  EXPECT_FALSE(second->auth->Cached({"bob", "two"}));
  EXPECT_FALSE(second->auth->Check({"bob", "two"}));
}

TEST_F(WebConfigWatcherTest, ChangesAreSeenAtTheNextCheckAndBadOnesAreRefused) {
  Write("basic_auth_users:\n  alice: " + Bcrypt("one") + "\n");
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  EXPECT_FALSE(web->Tls());
  auto first = web->Current();
  ASSERT_TRUE(first->auth);
  EXPECT_FALSE(first->tls);
  EXPECT_TRUE(first->auth->Check({"alice", "one"}));
  EXPECT_EQ(web->Current(), first);

  Write("basic_auth_users:\n  alice: " + Bcrypt("two") + "\n");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (web->Current() == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  auto second = web->Current();
  ASSERT_NE(second, first);
  EXPECT_FALSE(second->auth->Check({"alice", "one"}));
  EXPECT_TRUE(second->auth->Check({"alice", "two"}));
  // The old snapshot still serves whoever holds it.
  EXPECT_TRUE(first->auth->Cached({"alice", "one"}));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"basic_auth_users:\n  alice: two\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n",
       "tls_server_config.cert_file: open " + dir_.path() + "/c.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    Status reloaded = web->Reload();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().text.rfind(path_ + ": " + c.error, 0), 0u) << reloaded.error().text;
    EXPECT_EQ(web->Current(), second);
  }
  std::filesystem::remove(path_);
  EXPECT_FALSE(web->Reload());
  EXPECT_EQ(web->Current(), second);

  Write("");
  ASSERT_TRUE(web->Reload());
  EXPECT_FALSE(web->Current()->auth);
}

TEST_F(WebConfigWatcherTest, TlsStaysAsItStarted) {
  test::TestCerts certs;
  ASSERT_EQ(certs.error(), "");
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.Path("server.pem") +
                          "\n  key_file: " + certs.Path("server.key") + "\n";
  Write(tls);
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  EXPECT_TRUE(web->Tls());
  auto first = web->Current();
  ASSERT_TRUE(first->tls);

  Write("basic_auth_users: {}\n");
  Status off = web->Reload();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text, path_ + ": tls_server_config: turning TLS off needs a restart");
  EXPECT_EQ(web->Current(), first);

  // A certificate file replaced under the same name is a change too.
  Write(tls);
  ASSERT_TRUE(web->Reload());
  auto second = web->Current();
  EXPECT_NE(second->tls, first->tls);
  std::filesystem::copy_file(certs.Path("renewed.pem"), certs.Path("server.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs.Path("renewed.key"), certs.Path("server.key"),
                             std::filesystem::copy_options::overwrite_existing);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (web->Current() == second && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(web->Current(), second);
}

// Current() only hands out what the watcher's own thread or a reload put in force: with the
// checks stopped, a changed file stays unseen however long and often it is asked for.
TEST_F(WebConfigWatcherTest, CurrentReadsNoFile) {
  Write("http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  web->Stop();
  auto first = web->Current();

  Write("http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n");
  const auto until = std::chrono::steady_clock::now() + 3 * WebConfigWatcher::kCheckInterval;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(web->Current(), first);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(web->Reload());
  const WebConfigWatcher::Snapshot& second = *web->Current();
  ASSERT_EQ(second.config.headers.size(), 1u);
  EXPECT_EQ(second.config.headers[0].second, "sameorigin");
}

TEST_F(WebConfigWatcherTest, ConcurrentReadersAndReloads) {
  Write("basic_auth_users:\n  alice: " + Bcrypt("one") + "\n");
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto current = web->Current();
        if (!current || !current->auth) ++missing;
        if (current && current->auth) current->auth->Cached({"alice", "one"});
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    Write("basic_auth_users:\n  alice: " + Bcrypt(i % 2 ? "one" : "two") + "\n");
    EXPECT_TRUE(web->Reload());
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace unitscope::access
