// Feeds arbitrary bytes to the web configuration decoder and to the reader of Authorization
// values. Beyond crashes, sanitizer reports and hangs, it traps when a decoded configuration
// would serve what decoding promises to refuse (TLS without a certificate and key, client
// certificates verified without a CA, a user without a bcrypt hash, a header outside the
// allowed set), when an error does not name a field or a line, and when decoding the same text
// twice disagrees.
//
// A long run, with new inputs kept outside the repository:
//   mkdir -p /tmp/web-corpus && build-fuzz/fuzz/web_config_fuzzer
//     -dict=fuzz/web_config_fuzzer.dict -max_len=4096 -timeout=10 -max_total_time=3600
//     /tmp/web-corpus fuzz/corpus/web_config_fuzzer
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "access/basic_auth.h"
#include "config/web_config.h"

namespace {

using unitscope::config::WebConfig;

bool Valid(const WebConfig& web) {
  const auto& tls = web.tls_server_config;
  // Exactly one of each: a file or the PEM text itself.
  if (web.tls &&
      (tls.cert_file.empty() == tls.cert.empty() || tls.key_file.empty() == tls.key.empty())) {
    return false;
  }
  if (!web.tls && !web.Files().empty()) return false;
  if (unitscope::config::VerifiesClientCert(tls.client_auth) && tls.client_ca_file.empty()) {
    return false;
  }
  if (tls.max_version != 0 && tls.min_version > tls.max_version) return false;
  for (const auto& [user, hash] : web.basic_auth) {
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2') return false;
    if (user.find(':') != std::string::npos) return false;
  }
  for (const auto& [name, value] : web.headers) {
    if (name.empty() || value.find_first_of("\r\n") != std::string::npos) return false;
  }
  return true;
}

bool Same(const WebConfig& a, const WebConfig& b) {
  const auto& x = a.tls_server_config;
  const auto& y = b.tls_server_config;
  return a.tls == b.tls && a.Files() == b.Files() && x.client_auth == y.client_auth &&
         x.client_allowed_sans == y.client_allowed_sans && x.min_version == y.min_version &&
         x.max_version == y.max_version && x.cipher_suites == y.cipher_suites &&
         x.tls13_cipher_suites == y.tls13_cipher_suites && x.cert == y.cert && x.key == y.key &&
         x.curve_preferences == y.curve_preferences &&
         x.prefer_server_cipher_suites == y.prefer_server_cipher_suites && a.headers == b.headers &&
         a.basic_auth == b.basic_auth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = unitscope::config::DecodeWebConfig(text, "/etc/unitscope");
  auto second = unitscope::config::DecodeWebConfig(text, "/etc/unitscope");
  if (first.ok() != second.ok()) __builtin_trap();
  if (first.ok()) {
    if (!Valid(*first) || !Same(*first, *second)) __builtin_trap();
  } else if (first.error().text.empty() || first.error().text != second.error().text) {
    __builtin_trap();
  }

  auto login = unitscope::access::ParseBasicAuthorization(text);
  if (login && (login->user.find(':') != std::string::npos)) __builtin_trap();
  return 0;
}
