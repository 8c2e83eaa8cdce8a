/*
 * Replaces a web configuration file on disk and checks which snapshot WebConfigWatcher then hands
 * out, after an explicit Reload() or after waiting for the watcher's own thread. Comparing
 * snapshot pointers tells whether something new came into force: a refused file must leave the
 * very same snapshot in place. Where log lines are counted or a changed file must stay unseen,
 * Stop() is called first so that the thread cannot step in. Further tests cover the warnings at
 * start, the log lines of reloads, and readers that run while the file is being reloaded.
 */
#include "access/web_config_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/bcrypt_hash.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace unitscope::access {
namespace {

using test::Bcrypt;

using namespace std::chrono_literals;

class WebConfigWatcherTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    // Written aside and renamed over, so that a reader never sees half a file.
    std::ofstream(path_ + ".new") << text;
    // The stream above was closed at the end of its statement, so the whole text is in place
    // before the rename. Both names lie in one directory and therefore on one file system, which a
    // rename needs.
    std::filesystem::rename(path_ + ".new", path_);
  }

  test::TempDir dir_;
  // Initialised from dir_, which must stay declared above it: members are initialised in the order
  // of declaration.
  const std::string path_ = dir_.path() + "/web.yml";
};

// A reload, for whatever change, keeps the logins already verified for users whose hash stayed.
TEST_F(WebConfigWatcherTest, AReloadKeepsTheLoginsOfUnchangedUsers) {
  // Hashed once and written twice, so that alice's line is the same text in both files while bob's
  // changes.
  const std::string alice = Bcrypt("one");
  Write("basic_auth_users:\n  alice: " + alice + "\n  bob: " + Bcrypt("two") + "\n");
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  // Check() verifies the password and leaves the login remembered; Cached() further down asks only
  // for what is remembered.
  ASSERT_TRUE(web->Current()->auth->Check({"alice", "one"}));
  ASSERT_TRUE(web->Current()->auth->Check({"bob", "two"}));

  Write("basic_auth_users:\n  alice: " + alice + "\n  bob: " + Bcrypt("three") + "\n");
  const auto first = web->Current();
  ASSERT_TRUE(web->Reload().ok());
  const auto second = web->Current();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->auth->Cached({"alice", "one"}));
  // Bob's hash is new, so the old login must be gone from memory and must also fail a full check.
  EXPECT_FALSE(second->auth->Cached({"bob", "two"}));
  EXPECT_FALSE(second->auth->Check({"bob", "two"}));
}

TEST_F(WebConfigWatcherTest, ChangesAreSeenAtTheNextCheckAndBadOnesAreRefused) {
  Write("basic_auth_users:\n  alice: " + Bcrypt("one") + "\n");
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  // Without a tls_server_config section the watcher reports no TLS, and the snapshot below carries
  // no TLS context either.
  EXPECT_FALSE(web->Tls());
  auto first = web->Current();
  ASSERT_TRUE(first->auth);
  EXPECT_FALSE(first->tls);
  EXPECT_TRUE(first->auth->Check({"alice", "one"}));
  // With the file unchanged, asking again gives the same snapshot, not an equal copy. The pointer
  // comparisons that follow rely on this.
  EXPECT_EQ(web->Current(), first);

  Write("basic_auth_users:\n  alice: " + Bcrypt("two") + "\n");
  // No Reload() is called here, so the change has to come from the watcher's own thread. The loop
  // ends as soon as the snapshot differs; only a failing run uses up the ten seconds, and the
  // ASSERT_NE after it reports that.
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
  // The first text has a plain password where a hash belongs. The second names its files without a
  // directory, and the expected error shows them looked up beside the web config file.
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
    // rfind() with position 0 can match only at the very start, so this tests a prefix: the file's
    // path, then the field and the reason.
    EXPECT_EQ(reloaded.error().text.rfind(path_ + ": " + c.error, 0), 0u) << reloaded.error().text;
    EXPECT_EQ(web->Current(), second);
  }
  // A file that has disappeared is refused like a bad one and does not switch the logins off.
  std::filesystem::remove(path_);
  EXPECT_FALSE(web->Reload());
  EXPECT_EQ(web->Current(), second);

  // An empty file, unlike a missing one, is a valid configuration: it asks for no login, so auth
  // is unset.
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

  // This file is valid in itself. It is refused because the watcher was opened with TLS and the
  // new text has none.
  Write("basic_auth_users: {}\n");
  Status off = web->Reload();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text, path_ + ": tls_server_config: turning TLS off needs a restart");
  EXPECT_EQ(web->Current(), first);
  // A key put under a passphrase is refused like any unreadable one, without a prompt.
  Write("tls_server_config:\n  cert_file: " + certs.Path("server.pem") +
        "\n  key_file: " + certs.Path("encrypted.key") + "\n");
  Status encrypted = web->Reload();
  ASSERT_FALSE(encrypted);
  EXPECT_TRUE(encrypted.error().text.starts_with(
      path_ + ": tls_server_config.key_file: the private key is encrypted"))
      << encrypted.error().text;
  EXPECT_EQ(web->Current(), first);

  // A certificate file replaced under the same name is a change too.
  Write(tls);
  ASSERT_TRUE(web->Reload());
  auto second = web->Current();
  // The text is the one the watcher was opened with, yet an explicit reload still builds a new TLS
  // context.
  EXPECT_NE(second->tls, first->tls);
  // The web config file itself is not touched from here on. A check that falls between the two
  // copies may meet a certificate and key that do not belong together; the loop below goes on
  // until a later check takes the new pair.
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
  // Stopped before the first snapshot is taken, so that no check can swap it while the loop below
  // compares.
  web->Stop();
  auto first = web->Current();

  Write("http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n");
  // Three intervals leave room for several checks, had the thread still been running.
  const auto until = std::chrono::steady_clock::now() + 3 * WebConfigWatcher::kCheckInterval;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(web->Current(), first);
    std::this_thread::sleep_for(20ms);
  }
  // An explicit reload still works after Stop(), and it brings in the change that was waiting.
  ASSERT_TRUE(web->Reload());
  // The reference outlives the pointer that Current() returned. It relies on the watcher keeping
  // this snapshot in force, and with the checks stopped and no further reload nothing replaces it.
  const WebConfigWatcher::Snapshot& second = *web->Current();
  ASSERT_EQ(second.config.headers.size(), 1u);
  EXPECT_EQ(second.config.headers[0].second, "sameorigin");
}

// What an operator must hear of at start, once, one line each.
TEST_F(WebConfigWatcherTest, WarnsAtStartOfWhatLeavesTheServerExposed) {
  test::TestCerts certs;
  ASSERT_EQ(certs.error(), "");
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.Path("server.pem") +
                          "\n  key_file: " + certs.Path("server.key") + "\n";
  const std::string users = "basic_auth_users:\n  alice: " + Bcrypt("one") + "\n";
  const std::string nothing = "warning Web config file " + path_ +
                              " sets neither TLS nor users: it protects nothing, every request is "
                              "served in the clear to anyone";
  const std::string clear = "warning Web config file " + path_ +
                            " sets users without TLS: their passwords cross the network in the "
                            "clear";
  // The test certificates end two days from now.
  const std::string soon = "warning The server certificate expires on ";
  struct Case {
    std::string text;
    std::vector<std::string> warnings;  // beginnings, in order
  };
  // An empty tls_server_config counts as no TLS. In the last text the two leading spaces make
  // cipher_suites a part of the section that tls began; its warning lists the two TLS 1.3 names
  // and leaves out the ECDHE one, which belongs to TLS 1.2. The expiry warning comes last wherever
  // it is expected.
  const Case cases[] = {
      {"", {nothing}},
      {"tls_server_config: {}\n", {nothing}},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n", {nothing}},
      {users, {clear}},
      {tls + users, {soon}},
      {tls + "  cipher_suites: [TLS_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "
             "TLS_CHACHA20_POLY1305_SHA256]\n",
       {"warning Web config file " + path_ +
            ": tls_server_config.cipher_suites names TLS 1.3 suites, which are not configurable; "
            "ignored for TLS 1.3: TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256",
        soon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    std::vector<std::string> warnings;
    {
      // The capture and the watcher live only in this block; the warnings are copied out for the
      // checks after it.
      test::LogCapture log(true);
      auto opened = WebConfigWatcher::Open(path_);
      ASSERT_TRUE(opened) << opened.error().text;
      (*opened)->Stop();
      ASSERT_TRUE((*opened)->Reload());  // a reload repeats none of them
      for (const std::string& line : log.lines()) {
        if (line.starts_with("warning ")) warnings.push_back(line);
      }
    }
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
    }
    if (c.warnings.back() == soon) {
      EXPECT_TRUE(warnings.back().ends_with(" UTC, in 2 days: renew it")) << warnings.back();
    }
  }

  // The certificate's end against other moments.
  Write(tls + users);
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  auto snapshot = (*opened)->Current();
  ASSERT_TRUE(snapshot->certificate_not_after);
  const std::time_t end = *snapshot->certificate_not_after;
  // The format gives 23 characters, such as "2030-01-02 03:04:05 UTC", and with the closing null
  // they fit in 32.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&end));
  // Warnings() takes the moment as an argument, so expiry can be tested without waiting. The file
  // sets both TLS and users, which leaves the certificate as the only thing to warn about.
  EXPECT_EQ(WebConfigWatcher::Warnings(path_, *snapshot, end + 1),
            std::vector<std::string>{"The server certificate expired on " + std::string(when) +
                                     ": clients that check it refuse to connect"});
  EXPECT_EQ(WebConfigWatcher::Warnings(path_, *snapshot, end - 14 * 24 * 3600),
            std::vector<std::string>{"The server certificate expires on " + std::string(when) +
                                     ", in 14 days: renew it"});
  // The limit is 14 days, or 1209600 seconds, and is inclusive: exactly that long before the end
  // there is a warning, one second earlier there is none.
  EXPECT_TRUE(WebConfigWatcher::Warnings(path_, *snapshot, end - 14 * 24 * 3600 - 1).empty());
}

// Users taken out of a file that stays valid leave every route open: said at warning level.
TEST_F(WebConfigWatcherTest, AReloadThatDropsEveryLoginIsAWarning) {
  const std::string users = "basic_auth_users:\n  alice: " + Bcrypt("one") + "\n";
  Write(users);
  auto opened = WebConfigWatcher::Open(path_);
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebConfigWatcher> web = *opened;
  // A check by the watcher's thread could log lines of its own, and the exact list below has room
  // only for the four reloads.
  web->Stop();
  test::LogCapture log(true);
  // The texts go from users to none, to none again, and back to users. Only the step from some
  // login to none warns; staying without one is an ordinary reload.
  for (const std::string& text : {users, std::string("basic_auth_users: {}\n"),
                                  std::string("basic_auth_users: {}\n"), users}) {
    Write(text);
    ASSERT_TRUE(web->Reload());
  }
  const std::string reloaded = "Reloaded web config file " + path_;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info " + reloaded,
                             "warning " + reloaded +
                                 ": it asks for no login any more, every request is now served "
                                 "without one",
                             "info " + reloaded,
                             "info " + reloaded,
                         }));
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
        // Every text written in this test names a user, so a snapshot without auth would be one
        // that was never put in force.
        if (!current || !current->auth) ++missing;
        // The answer is ignored, since the hash keeps changing and either one is right. The call
        // is there to have readers use the remembered logins while reloads take place.
        if (current && current->auth) current->auth->Cached({"alice", "one"});
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    Write("basic_auth_users:\n  alice: " + Bcrypt(i % 2 ? "one" : "two") + "\n");
    // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, and
    // that ends the whole program.
    EXPECT_TRUE(web->Reload());
  }
  stop = true;
  // The readers use stop, missing and web by reference, so they must be finished before those go
  // out of scope.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace unitscope::access
