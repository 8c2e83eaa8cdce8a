/*
 * Makes the keys and certificates by running one shell script in the temporary directory. The
 * script's output goes to a log, which becomes the error text when the shell exits with anything
 * but 0.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <fstream>

namespace unitscope::test {
namespace {

// With set -e the first failing command ends the script, so a partial set gives a nonzero status.
// Order matters: leaf signs with files that ca leaves behind, rsa.key must exist before its leaf
// call or an EC key would be made instead, and the encrypted keys are derived from server.key.
constexpr const char* kScript = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
}
leaf() {  # name, CA, subjectAltName, extended key usage; a key made beforehand is kept
  [ -f "$1.key" ] || key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$3" "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem"
}
ca ca
ca other-ca
leaf server ca "IP:127.0.0.1,DNS:localhost" serverAuth
leaf renewed ca "IP:127.0.0.1,DNS:localhost" serverAuth
leaf client ca "DNS:scraper.example" clientAuth
leaf stranger ca "DNS:stranger.example" clientAuth
leaf outsider other-ca "DNS:scraper.example" clientAuth
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key
leaf rsa ca "IP:127.0.0.1,DNS:localhost" serverAuth
openssl pkey -in server.key -aes256 -passout pass:unitscope -out encrypted.key
openssl ec -in server.key -aes256 -passout pass:unitscope -out encrypted-legacy.key
)";

}  // namespace

TestCerts::TestCerts() {
  const std::string script = dir_.path() + "/make.sh";
  // The temporary stream closes here, so the script is fully written before sh reads it.
  std::ofstream(script) << kScript;
  const std::string command =
      "sh '" + script + "' '" + dir_.path() + "' >'" + dir_.path() + "/make.log' 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(dir_.path() + "/make.log");
    error_ = "openssl failed: " + std::string(std::istreambuf_iterator<char>(log), {});
  }
}

}  // namespace unitscope::test
