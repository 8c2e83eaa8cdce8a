/*
 * Builds server TLS contexts with NewTlsContext from configurations filled in by hand and checks
 * which are accepted and how the error of each refused one begins. Every test makes its own
 * certificate set and checks it before use, so the tests share no state and may run in any order.
 * Tables of cases drive the file and settings tests, while the inline test changes one
 * configuration step by step. Accepted configurations sit beside the refused ones, so that a
 * refusal can be pinned on the single field that differs.
 */
#include "access/tls_context.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_certs.h"

namespace unitscope::access {
namespace {

using config::ClientAuth;
using config::TlsServerConfig;

// Problems only the files show, found before anything listens.
TEST(TlsContextTest, RefusesFilesThatCannotServe) {
  test::TestCerts certs;
  // An empty text means the set is ready. Going on without it would turn the refusals below into
  // plain missing files.
  ASSERT_EQ(certs.error(), "");
  test::TempDir dir;
  const std::string garbage = dir.path() + "/garbage.pem";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(garbage) << "not PEM at all\n";

  // Sets the two paths only and leaves the other fields at their defaults, so a case fails for its
  // files and not for its settings.
  auto config = [&](std::string cert, std::string key) {
    config::TlsServerConfig tls;
    tls.cert_file = std::move(cert);
    tls.key_file = std::move(key);
    return tls;
  };
  config::TlsServerConfig good = config(certs.Path("server.pem"), certs.Path("server.key"));
  // Both starting points must be accepted first; otherwise the cases derived from them could be
  // refused for an unrelated reason.
  ASSERT_TRUE(NewTlsContext(good));
  config::TlsServerConfig verifying = good;
  verifying.client_auth = config::ClientAuth::kRequireAndVerifyClientCert;
  verifying.client_ca_file = certs.Path("ca.pem");
  ASSERT_TRUE(NewTlsContext(verifying));

  struct Case {
    config::TlsServerConfig config;
    std::string error;
  };
  // Each copy keeps the good certificate and key and changes only the CA path, so the error has to
  // name client_ca_file.
  config::TlsServerConfig no_ca = verifying;
  no_ca.client_ca_file = dir.path() + "/none.pem";
  config::TlsServerConfig bad_ca = verifying;
  bad_ca.client_ca_file = garbage;
  // Each error is the beginning of the expected text. Two rows stop after the field name and its
  // colon, which leaves the reason itself open. A directory exists and so gets past opening: its
  // error says "read" where a missing file says "open".
  const Case cases[] = {
      {config(dir.path() + "/none.pem", certs.Path("server.key")),
       "tls_server_config.cert_file: open " + dir.path() + "/none.pem: no such file or directory"},
      {config(certs.Path("server.pem"), dir.path() + "/none.key"),
       "tls_server_config.key_file: open " + dir.path() + "/none.key: no such file or directory"},
      {config(garbage, certs.Path("server.key")), "tls_server_config.cert_file: "},
      {config(certs.Path("server.pem"), garbage), "tls_server_config.key_file: "},
      {config(certs.Path("server.pem"), certs.Path("client.key")),
       "tls_server_config.key_file: does not match the certificate in cert_file"},
      {config(dir.path(), certs.Path("server.key")),
       "tls_server_config.cert_file: read " + dir.path() + ": not a regular file"},
      {no_ca, "tls_server_config.client_ca_file: open " + dir.path() +
                  "/none.pem: no such file or directory"},
      {bad_ca, "tls_server_config.client_ca_file: no PEM certificate found"},
      // Never a prompt on the terminal: a key under a passphrase is a key that cannot be read.
      {config(certs.Path("server.pem"), certs.Path("encrypted.key")),
       "tls_server_config.key_file: the private key is encrypted and no passphrase is ever asked "
       "for"},
      {config(certs.Path("server.pem"), certs.Path("encrypted-legacy.key")),
       "tls_server_config.key_file: the private key is encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto context = NewTlsContext(c.config);
    ASSERT_FALSE(context);
    EXPECT_TRUE(context.error().text.starts_with(c.error)) << context.error().text;
    // PEM key headers contain these words, so finding them would mean the message quotes the key
    // file.
    EXPECT_EQ(context.error().text.find("PRIVATE KEY"), std::string::npos);
  }
}

// Copies everything from the stream's start to the default-constructed end iterator. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The format's inline cert and key stand for the files; the errors name the key in use.
TEST(TlsContextTest, InlinePemStandsForTheFiles) {
  test::TestCerts certs;
  ASSERT_EQ(certs.error(), "");
  TlsServerConfig tls;
  tls.cert = ReadText(certs.Path("server.pem"));
  tls.key = ReadText(certs.Path("server.key"));
  auto context = NewTlsContext(tls);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // context that was built.
  ASSERT_TRUE(context) << context.error().text;
  // Valid for two days from now, give or take the clock's turn.
  auto not_after = CertificateNotAfter(**context);
  ASSERT_TRUE(not_after);
  const std::time_t now = std::time(nullptr);
  // Two days are 48 hours. The window from 36 to 49 hours takes that in, and would reject a
  // certificate of one day (24) or three (72).
  EXPECT_GT(*not_after, now + 36 * 3600);
  EXPECT_LE(*not_after, now + 49 * 3600);

  // The certificate stays and only the key changes, so the pair no longer belongs together. The
  // message says key and cert here, not key_file and cert_file.
  tls.key = ReadText(certs.Path("client.key"));
  auto mismatched = NewTlsContext(tls);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text,
            "tls_server_config.key: does not match the certificate in cert");
  tls.key = ReadText(certs.Path("encrypted.key"));
  auto encrypted = NewTlsContext(tls);
  ASSERT_FALSE(encrypted);
  EXPECT_TRUE(
      encrypted.error().text.starts_with("tls_server_config.key: the private key is "
                                         "encrypted"))
      << encrypted.error().text;
  EXPECT_EQ(encrypted.error().text.find("PRIVATE KEY"), std::string::npos);
}

// A setting OpenSSL would take and then never serve ends the start instead.
TEST(TlsContextTest, RefusesSettingsThatWouldNotBeServed) {
  test::TestCerts certs;
  ASSERT_EQ(certs.error(), "");
  struct Case {
    std::string what;
    std::string key;  // "server" (EC) or "rsa"
    int min_version;
    // 0 sets no upper limit: a row with minimum TLS 1.3 and 0 here is served.
    int max_version;
    std::vector<std::string> suites;  // OpenSSL names
    std::vector<std::string> tls13_suites;
    std::string error;  // empty: served
  };
  // Shared by the rows whose version range includes TLS 1.2 while no listed suite works there with
  // the given key.
  const std::string no_tls12 = "tls_server_config.cipher_suites: no suite listed can serve TLS 1.2";
  // Empty suite lists mean the defaults. A TLS 1.2 suite name also fixes the key type:
  // ECDHE-RSA-AES128-GCM-SHA256 is refused with the EC key and served with the RSA one. A list of
  // TLS 1.3 names alone is enough only when the minimum is TLS 1.3.
  const Case cases[] = {
      {"defaults, EC key", "server", config::kTls12, 0, {}, {}, ""},
      {"defaults, RSA key", "rsa", config::kTls12, 0, {}, {}, ""},
      {"TLS 1.0",
       "server",
       config::kTls10,
       0,
       {},
       {},
       "tls_server_config.min_version: TLS10 cannot be served: this system's OpenSSL (security "
       "level "},
      {"TLS 1.1",
       "rsa",
       config::kTls11,
       config::kTls12,
       {},
       {},
       "tls_server_config.min_version: TLS11 cannot be served"},
      {"only TLS 1.3 names", "server", config::kTls12, 0, {}, {"TLS_AES_128_GCM_SHA256"}, no_tls12},
      {"only TLS 1.3 names, TLS 1.3 only",
       "server",
       config::kTls13,
       0,
       {},
       {"TLS_AES_128_GCM_SHA256"},
       ""},
      {"only TLS 1.3 names, TLS 1.2 up to 1.3",
       "server",
       config::kTls12,
       config::kTls13,
       {},
       {"TLS_AES_128_GCM_SHA256"},
       no_tls12},
      {"RSA suites, EC key",
       "server",
       config::kTls12,
       0,
       {"ECDHE-RSA-AES128-GCM-SHA256"},
       {},
       no_tls12},
      {"RSA suites, RSA key", "rsa", config::kTls12, 0, {"ECDHE-RSA-AES128-GCM-SHA256"}, {}, ""},
      {"ECDSA suite, EC key",
       "server",
       config::kTls12,
       config::kTls12,
       {"ECDHE-ECDSA-CHACHA20-POLY1305"},
       {"TLS_AES_256_GCM_SHA384"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServerConfig tls;
    // The key's name picks both files: "rsa" gives rsa.pem and rsa.key.
    tls.cert_file = certs.Path(c.key + ".pem");
    tls.key_file = certs.Path(c.key + ".key");
    tls.min_version = c.min_version;
    tls.max_version = c.max_version;
    tls.cipher_suites = c.suites;
    tls.tls13_cipher_suites = c.tls13_suites;
    auto context = NewTlsContext(tls);
    if (c.error.empty()) {
      EXPECT_TRUE(context) << context.error().text;
    } else {
      ASSERT_FALSE(context);
      EXPECT_TRUE(context.error().text.starts_with(c.error)) << context.error().text;
    }
  }
}

}  // namespace
}  // namespace unitscope::access
