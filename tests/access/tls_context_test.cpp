#include "access/tls_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/test_certs.h"

namespace unitscope::access {
namespace {

using config::ClientAuth;
using config::TlsServerConfig;

// Problems only the files show, found before anything listens.
TEST(TlsContextTest, RefusesFilesThatCannotServe) {
  test::TestCerts certs;
  ASSERT_EQ(certs.error(), "");
  test::TempDir dir;
  const std::string garbage = dir.path() + "/garbage.pem";
  std::ofstream(garbage) << "not PEM at all\n";

  auto config = [&](std::string cert, std::string key) {
    config::TlsServerConfig tls;
    tls.cert_file = std::move(cert);
    tls.key_file = std::move(key);
    return tls;
  };
  config::TlsServerConfig good = config(certs.Path("server.pem"), certs.Path("server.key"));
  ASSERT_TRUE(NewTlsContext(good));
  config::TlsServerConfig verifying = good;
  verifying.client_auth = config::ClientAuth::kRequireAndVerifyClientCert;
  verifying.client_ca_file = certs.Path("ca.pem");
  ASSERT_TRUE(NewTlsContext(verifying));

  struct Case {
    config::TlsServerConfig config;
    std::string error;
  };
  config::TlsServerConfig no_ca = verifying;
  no_ca.client_ca_file = dir.path() + "/none.pem";
  config::TlsServerConfig bad_ca = verifying;
  bad_ca.client_ca_file = garbage;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto context = NewTlsContext(c.config);
    ASSERT_FALSE(context);
    EXPECT_TRUE(context.error().text.starts_with(c.error)) << context.error().text;
    EXPECT_EQ(context.error().text.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace unitscope::access
