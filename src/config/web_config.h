#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace unitscope::config {

// Larger web configuration files are refused unread (see config::kMaxConfigFileBytes for why
// yaml-cpp input is kept small); a few hundred users still fit.
inline constexpr size_t kMaxWebConfigFileBytes = 64 * 1024;

// Protocol version numbers as they appear on the wire (TLS 1.0 is 0x0301).
inline constexpr int kTls10 = 0x0301;
inline constexpr int kTls11 = 0x0302;
inline constexpr int kTls12 = 0x0303;
inline constexpr int kTls13 = 0x0304;

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// Whether a client certificate, when one is given, must chain to client_ca_file.
inline bool VerifiesClientCert(ClientAuth auth) {
  return auth == ClientAuth::kVerifyClientCertIfGiven ||
         auth == ClientAuth::kRequireAndVerifyClientCert;
}

struct TlsServerConfig {
  // Absolute, or relative paths already joined to the web configuration file's folder.
  std::string cert_file;
  std::string key_file;
  // PEM text given in the file itself instead of cert_file / key_file (exactly one of each).
  std::string cert;
  std::string key;
  std::string client_ca_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<std::string> client_allowed_sans;
  int min_version = kTls12;
  int max_version = 0;  // none: the highest the library speaks
  // OpenSSL names of the TLS 1.2 (and older) suites, in the configured order; empty, with no
  // TLS 1.3 name either: the ECDHE suites with AEAD ciphers.
  std::vector<std::string> cipher_suites;
  // TLS 1.3 suites the list named (IANA names): not configurable, so ignored.
  std::vector<std::string> tls13_cipher_suites;
  // OpenSSL group names, in the configured order; empty: the library's defaults.
  std::vector<std::string> curve_preferences;
  bool prefer_server_cipher_suites = true;
};

// The exporters' shared web configuration file, decoded.
struct WebConfig {
  bool tls = false;  // whether tls_server_config gives a certificate and key
  TlsServerConfig tls_server_config;
  // Added to every answer of a route, as (name, value) in the configured order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> basic_auth;  // user -> bcrypt hash

  // Every file the configuration reads besides itself.
  std::vector<std::string> Files() const;
};

// Decodes the text of a web configuration file found in `directory`. The error names the
// field ("tls_server_config.min_version: ...") and never holds a password hash.
Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view directory);

// Reads and decodes the file; the error starts with the file's path.
Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace unitscope::config
