/*
 * Feeds YAML text and whole files to the web configuration decoder and checks the settings or the
 * error text that come back. DecodeWebConfig takes the text plus the directory that relative file
 * names are joined to; LoadWebConfig takes a path, uses that file's own directory as the base and
 * puts the path in front of decoding errors. Both return either a config or an error, so the tests
 * assert which one they hold before they read it. The certificate names are mostly made up, as
 * decoding deals in names and text and does not need the files to exist.
 */
#include "config/web_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/test_certs.h"

namespace unitscope::config {
namespace {

// A well-formed bcrypt hash (of "secret", cost 4); decoding never runs bcrypt.
constexpr const char* kHash = "$2b$04$3qVIfsFI6GvsxVtPCo2hQOmb9fDLW5ijn9kx9AfXV6w/yAZQJ8BDi";

// Fills in a value for the TLS, HTTP and user sections at once, choosing values that differ from
// the defaults where the default is checked elsewhere: TLS13 against TLS12, and false against true
// for the server's cipher preference.
TEST(WebConfigTest, DecodesEveryField) {
  auto web = DecodeWebConfig(std::string(R"(
tls_server_config:
  cert_file: server.pem
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
  client_allowed_sans: [scraper.example, 127.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    strict-transport-security: max-age=31536000
    X-Frame-Options: deny
basic_auth_users:
  alice: )") + kHash + "\n",
                             "/etc/unitscope");
  ASSERT_TRUE(web) << web.error().text;
  EXPECT_TRUE(web->tls);
  const TlsServerConfig& tls = web->tls_server_config;
  // A relative name is joined to the base directory given as second argument, while an absolute
  // one such as /abs/server.key is kept as it is.
  EXPECT_EQ(tls.cert_file, "/etc/unitscope/server.pem");
  EXPECT_EQ(tls.key_file, "/abs/server.key");
  EXPECT_EQ(tls.client_ca_file, "/etc/unitscope/ca.pem");
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"scraper.example", "127.0.0.1"}));
  // Equal bounds are a valid range; only a minimum above the maximum is refused.
  EXPECT_EQ(tls.min_version, kTls13);
  EXPECT_EQ(tls.max_version, kTls13);
  // OpenSSL's names; the TLS 1.3 suite is not configurable and is kept aside, to be reported.
  EXPECT_EQ(tls.cipher_suites, std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256"});
  EXPECT_EQ(tls.tls13_cipher_suites, std::vector<std::string>{"TLS_AES_128_GCM_SHA256"});
  // Curve names are translated too: CurveP256 comes back as P-256, while X25519 has the same name
  // on both sides.
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  // Header names come back in canonical case, so strict-transport-security in the text is expected
  // as Strict-Transport-Security. The values are left alone, and the pairs are compared in order.
  EXPECT_EQ(web->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(web->basic_auth, (std::map<std::string, std::string>{{"alice", kHash}}));
  // The order is part of the check: certificate, key, then client CA, each already resolved
  // against the base directory.
  EXPECT_EQ(web->Files(), (std::vector<std::string>{"/etc/unitscope/server.pem", "/abs/server.key",
                                                    "/etc/unitscope/ca.pem"}));
}

// An empty text, a null document, a section without a value and an empty mapping all count as
// "nothing set". None of them is an error, and TLS stays off although the tls_server_config key is
// present in two of the texts.
TEST(WebConfigTest, DefaultsServePlainHttp) {
  for (const char* text : {"", "---\n", "tls_server_config:\n", "tls_server_config: {}\n",
                           "basic_auth_users: {}\nhttp_server_config: {headers: {}}\n"}) {
    SCOPED_TRACE(text);
    auto web = DecodeWebConfig(text, "/etc");
    ASSERT_TRUE(web) << web.error().text;
    EXPECT_FALSE(web->tls);
    EXPECT_EQ(web->tls_server_config.min_version, kTls12);
    EXPECT_EQ(web->tls_server_config.client_auth, ClientAuth::kNoClientCert);
    EXPECT_TRUE(web->tls_server_config.prefer_server_cipher_suites);
    EXPECT_TRUE(web->headers.empty());
    EXPECT_TRUE(web->basic_auth.empty());
    EXPECT_TRUE(web->Files().empty());
  }
}

TEST(WebConfigTest, RefusesWhatCannotBeServedNamingTheField) {
  // The smallest TLS section that decodes, so a line appended to it is the only cause of the
  // refusal. Appended lines must keep the two-space indent, or they would leave the section.
  const std::string tls = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Most cases break one rule each. Where a text could be refused for more than one reason, the
  // expected message also fixes which check speaks first: RequireAnyClientCert without a
  // certificate is reported as a missing cert_file, and a key given twice is reported before the
  // missing certificate.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: c.pem\n", "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  key_file: k.pem\n", "tls_server_config.cert_file: missing"},
      {tls + "  client_auth_type: Sometimes\n",
       "tls_server_config.client_auth_type: unknown client auth type \"Sometimes\""},
      {tls + "  min_version: TLS14\n",
       "tls_server_config.min_version: unknown TLS version \"TLS14\""},
      {tls + "  max_version: SSL30\n",
       "tls_server_config.max_version: unknown TLS version \"SSL30\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.min_version: higher than max_version"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_ROT13]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"TLS_RSA_WITH_ROT13\""},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "tls_server_config.cipher_suites: must be a list of texts"},
      {tls + "  curve_preferences: [P256]\n",
       "tls_server_config.curve_preferences: unknown curve \"P256\""},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "tls_server_config.prefer_server_cipher_suites: must be true or false"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: missing: client_auth_type verifies certificates"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "tls_server_config.client_ca_file: missing: client_auth_type verifies certificates"},
      {tls + "  client_ca_file: ca.pem\n",
       "tls_server_config.client_auth_type: client_ca_file is set but no client certificate "
       "is asked for"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans: needs a client_auth_type that verifies"},
      {"tls_server_config:\n  client_auth_type: RequireAnyClientCert\n",
       "tls_server_config.cert_file: missing: client certificates need TLS"},
      {tls + "  certfile: c.pem\n", "tls_server_config: unknown field \"certfile\""},
      {tls + "  cert: PEM\n", "tls_server_config.cert: cert_file is set too: give one of them"},
      {tls + "  key: PEM\n", "tls_server_config.key: key_file is set too: give one of them"},
      {"tls_server_config:\n  cert: PEM\n", "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  key: PEM\n  key_file: k.pem\n",
       "tls_server_config.key: key_file is set too"},
      {"tls_server_config:\n  cert: [PEM]\n  key: PEM\n", "tls_server_config.cert: must be a text"},
      {"tls_config:\n  cert_file: c.pem\n", "unknown field \"tls_config\""},
      {"tls_server_config: [c.pem]\n", "tls_server_config: must be a mapping"},
      {"http_server_config:\n  headers:\n    Server: unitscope\n",
       "http_server_config.headers.Server: may not be set"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: [deny]\n",
       "http_server_config.headers.X-Frame-Options: must be a text"},
      {"http_server_config:\n  http3: true\n", "http_server_config: unknown field \"http3\""},
      {"basic_auth_users:\n  alice: $1$abc$0123456789012345678901\n",
       "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  alice: plain-password\n",
       "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {std::string("basic_auth_users:\n  \"al:ice\": ") + kHash + "\n",
       "basic_auth_users.al:ice: a user name may not hold ':'"},
      {"basic_auth_users: [alice]\n", "basic_auth_users: must be a mapping"},
      {"tls_server_config:\n  cert_file: [\n", "line 3: "},
      {"- a\n- b\n", "must be a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto web = DecodeWebConfig(c.text, "/etc");
    ASSERT_FALSE(web);
    EXPECT_TRUE(web.error().text.starts_with(c.error)) << web.error().text;
    // Checked for every case but aimed at the user whose password was written in plain text: the
    // message must name the user and the rule without repeating the value, since error texts tend
    // to end up in logs.
    EXPECT_EQ(web.error().text.find("plain-password"), std::string::npos);
  }
}

// The PEM text itself may stand in for either file; only files are watched for changes.
TEST(WebConfigTest, InlineCertificateAndKey) {
  // The block scalar drops the four-space indent and keeps the last line break, so the expected
  // text ends in a newline. Only the key is a file here, which is why Files() holds a single name.
  auto web = DecodeWebConfig(
      "tls_server_config:\n  cert: |\n    -----BEGIN CERTIFICATE-----\n    AAAA\n"
      "    -----END CERTIFICATE-----\n  key_file: k.pem\n",
      "/etc");
  ASSERT_TRUE(web) << web.error().text;
  EXPECT_TRUE(web->tls);
  EXPECT_EQ(web->tls_server_config.cert,
            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // The unset name stays empty. Joining it to the base directory would turn it into a path and
  // make it look like a configured file.
  EXPECT_EQ(web->tls_server_config.cert_file, "");
  EXPECT_EQ(web->Files(), std::vector<std::string>{"/etc/k.pem"});

  // With both parts inline TLS is on and there is nothing to watch. "C" and "K" are not PEM, so
  // this also shows that decoding does not parse the certificate text.
  web = DecodeWebConfig("tls_server_config:\n  cert: C\n  key: K\n", "/etc");
  ASSERT_TRUE(web) << web.error().text;
  EXPECT_TRUE(web->tls);
  EXPECT_TRUE(web->Files().empty());
}

// An empty list of allowed names restricts nothing, exactly as no list.
TEST(WebConfigTest, EmptyAllowedSansIsNoRestriction) {
  const std::string tls = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  // The first entry carries a second YAML line, because a type that verifies is refused without a
  // client CA file. The others leave it out; NoClientCert would be refused with one.
  for (const char* auth : {"RequireAndVerifyClientCert\n  client_ca_file: ca.pem",
                           "RequireAnyClientCert", "NoClientCert"}) {
    SCOPED_TRACE(auth);
    const std::string base = tls + "  client_auth_type: " + auth + "\n";
    auto absent = DecodeWebConfig(base, "/etc");
    // RequireAnyClientCert with a non-empty list is refused elsewhere in these tests, so success
    // here shows that the rule looks at the entries and not at the presence of the key.
    auto empty = DecodeWebConfig(base + "  client_allowed_sans: []\n", "/etc");
    ASSERT_TRUE(absent) << absent.error().text;
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->tls_server_config.client_allowed_sans.empty());
    EXPECT_EQ(empty->tls_server_config.client_auth, absent->tls_server_config.client_auth);
  }
}

TEST(WebConfigTest, TheShippedExampleDecodes) {
  // The macro must expand to a string literal, as it is joined to the next literal at compile
  // time. Changing the packaged example's TLS files, header count or users means changing the
  // expectations below.
  auto web = LoadWebConfig(UNITSCOPE_TESTS_DIR "/../packaging/web-config.yml");
  ASSERT_TRUE(web) << web.error().text;
  EXPECT_TRUE(web->tls);
  // Only the end of the path is compared, so the test does not depend on the checkout directory or
  // on whether the ".." is resolved.
  EXPECT_TRUE(web->tls_server_config.cert_file.ends_with("/packaging/server.crt"));
  EXPECT_EQ(web->headers.size(), 2u);
  EXPECT_TRUE(web->basic_auth.empty());
}

TEST(WebConfigTest, LoadingNamesTheFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/web.yml";
  // Must run before the first write below, while the file does not exist yet.
  auto missing = LoadWebConfig(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + path + ": no such file or directory");

  auto folder = LoadWebConfig(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "read " + dir.path() + ": not a regular file");

  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // load. Each later write truncates the file and replaces the previous content.
  std::ofstream(path) << "tls_server_config:\n  cert_file: c.pem\n";
  auto invalid = LoadWebConfig(path);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, path + ": tls_server_config.key_file: missing");

  // One byte over the limit, made of a single long comment that holds no field to object to. The
  // expected message spells out 65536, so it has to change together with the constant.
  std::ofstream(path) << std::string(kMaxWebConfigFileBytes + 1, '#');
  auto large = LoadWebConfig(path);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text, "read " + path + ": larger than the limit of 65536 bytes");

  std::ofstream(path) << "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  auto relative = LoadWebConfig(path);
  ASSERT_TRUE(relative) << relative.error().text;
  // The base directory comes from the path of the loaded file, not from the working directory.
  EXPECT_EQ(relative->tls_server_config.cert_file, dir.path() + "/c.pem");
}

}  // namespace
}  // namespace unitscope::config
