#pragma once

#include <string>

#include "support/child_process.h"

namespace unitscope::test {

// Certificates made with the openssl command for one test, in a folder of their own:
//   ca.pem                  the test CA
//   server.pem/.key         for 127.0.0.1 and localhost, signed by the CA
//   renewed.pem/.key        the same names, a new key and serial
//   client.pem/.key         SAN DNS:scraper.example, signed by the CA
//   stranger.pem/.key       SAN DNS:stranger.example, signed by the CA
//   other-ca.pem            a second CA
//   outsider.pem/.key       SAN DNS:scraper.example, signed by the second CA
//   rsa.pem/.key            as server.pem, with an RSA 2048 key
//   encrypted.key           server.key under the passphrase "unitscope" (PKCS#8)
//   encrypted-legacy.key    the same in OpenSSL's older form (Proc-Type: 4,ENCRYPTED)
// EC P-256 keys but rsa.key, valid for two days.
class TestCerts {
 public:
  TestCerts();
  // Empty when every file was made, else what failed.
  const std::string& error() const { return error_; }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  TempDir dir_;
  std::string error_;
};

}  // namespace unitscope::test
