/*
 * Turns the YAML text of a web configuration into a checked WebConfig, or into an error naming the
 * field at fault. LoadWebConfig reads the file and hands text and folder to DecodeWebConfig, which
 * sends each top-level section to its own decoder. The decoders share one WebConfig, filled as
 * they go and handed out only when all of them succeed. Small readers turn nodes into texts,
 * flags, lists and key-value pairs, while a Path travels along to name the field. YAML exceptions
 * are caught in DecodeWebConfig and become ordinary errors.
 */
#include "config/web_config.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <yaml-cpp/yaml.h>

#include "common/bounded_file.h"

namespace unitscope::config {
namespace {

// The response headers an operator may set; the others are the server's to decide.
constexpr std::string_view kAllowedHeaders[] = {
    "Strict-Transport-Security", "X-Content-Type-Options",  "X-Frame-Options",
    "X-XSS-Protection",          "Content-Security-Policy",
};

constexpr std::pair<std::string_view, ClientAuth> kClientAuthTypes[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

constexpr std::pair<std::string_view, int> kVersions[] = {
    {"TLS10", kTls10}, {"TLS11", kTls11}, {"TLS12", kTls12}, {"TLS13", kTls13}};

// Left the name the file uses, right the name stored in curve_preferences; X25519 is the same in
// both.
constexpr std::pair<std::string_view, std::string_view> kCurves[] = {
    {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A field's name and where it is, for errors: "tls_server_config.cert_file".
class Path {
 public:
  Path() = default;
  // A top-level key gets no leading dot because its parent is empty; deeper ones chain, as in
  // "http_server_config.headers.X-Frame-Options".
  Path(const Path& parent, std::string_view key)
      : text_(parent.text_.empty() ? std::string(key) : parent.text_ + "." + std::string(key)) {}
  Error Fail(std::string_view message) const {
    return Error{text_.empty() ? std::string(message) : text_ + ": " + std::string(message)};
  }

 private:
  std::string text_;
};

// A key written without a value (`cert_file:`) is null and counts as not given, so the readers
// below return their empty result for it instead of a type error.
bool Absent(const YAML::Node& node) {
  return !node.IsDefined() || node.IsNull();
}

// Returns the scalar as written, with no conversion, so an unquoted 123 reads as "123".
Result<std::string> Text(const YAML::Node& node, const Path& path) {
  if (Absent(node)) return std::string();
  if (!node.IsScalar()) return path.Fail("must be a text");
  return node.Scalar();
}

Result<bool> Bool(const YAML::Node& node, const Path& path) {
  if (Absent(node)) return false;
  bool value = false;
  // decode reports a bad value by returning false, whereas as<bool>() would throw and lose the
  // field's path.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return path.Fail("must be true or false");
  }
  return value;
}

// One bad item fails the whole list; a null item is no scalar, so it is refused here rather than
// read as an empty text.
Result<std::vector<std::string>> Texts(const YAML::Node& node, const Path& path) {
  std::vector<std::string> texts;
  if (Absent(node)) return texts;
  if (!node.IsSequence()) return path.Fail("must be a list of texts");
  for (const YAML::Node& item : node) {
    if (!item.IsScalar()) return path.Fail("must be a list of texts");
    texts.push_back(item.Scalar());
  }
  return texts;
}

// The keys of a mapping, each checked against the known ones: a mistyped key is an error, as in
// every other reader of this file format.
Result<std::vector<std::pair<std::string, YAML::Node>>> Entries(
    const YAML::Node& node, const Path& path, std::initializer_list<std::string_view> known) {
  std::vector<std::pair<std::string, YAML::Node>> entries;
  if (Absent(node)) return entries;
  if (!node.IsMap()) return path.Fail("must be a mapping");
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return path.Fail("keys must be texts");
    std::string key = entry.first.Scalar();
    // An empty `known` admits every key, for mappings whose keys are the operator's own data:
    // header names and user names.
    if (known.size() > 0 && std::find(known.begin(), known.end(), key) == known.end()) {
      return path.Fail(fmt::format("unknown field \"{}\"", key));
    }
    entries.emplace_back(std::move(key), entry.second);
  }
  return entries;
}

// Matches the exact spelling, case included; the caller decides whether nullopt is an error or
// stands for a default.
template <typename T, size_t N>
std::optional<T> Lookup(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Places a relative file beside the configuration: "/etc/web" and "tls/a.pem" give
// "/etc/web/tls/a.pem". An empty name must stay empty, because the checks in DecodeTls read
// emptiness as "not set".
std::string JoinPath(std::string_view directory, const std::string& file) {
  if (file.empty() || file.front() == '/' || directory.empty()) return file;
  return (std::filesystem::path(directory) / file).string();
}

// The OpenSSL name of a TLS 1.2-or-older suite given by its IANA name. TLS 1.3 suites are not
// configurable (as with every exporter reading this format) and give an empty name.
Result<std::string> CipherName(const std::string& iana, const Path& path) {
  // Built once, on the first call, and only read afterwards. If OpenSSL gives no context or
  // refuses the list, the map stays empty and every suite is reported as unknown.
  static const std::map<std::string, std::string, std::less<>> names = [] {
    std::map<std::string, std::string, std::less<>> map;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_method()));
    // The widest list OpenSSL can give, at security level 0, so that a suite's name is recognised
    // even where the default list would leave it out.
    if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0") != 1) {
      return map;
    }
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      const char* standard = SSL_CIPHER_standard_name(cipher);
      if (standard == nullptr) continue;
      bool tls13 = std::string_view(SSL_CIPHER_get_version(cipher)) == "TLSv1.3";
      map.emplace(standard, tls13 ? "" : SSL_CIPHER_get_name(cipher));
    }
    return map;
  }();
  auto found = names.find(iana);
  if (found == names.end()) return path.Fail(fmt::format("unknown cipher suite \"{}\"", iana));
  return found->second;
}

// Works in two passes: the loop reads each field by itself, and the checks after it compare fields
// with each other. Those checks can't move into the loop, since the keys may come in any order.
Status DecodeTls(const YAML::Node& node, const Path& path, std::string_view directory,
                 WebConfig& web) {
  auto entries = Entries(node, path,
                         {"cert_file", "key_file", "cert", "key", "client_auth_type",
                          "client_ca_file", "client_allowed_sans", "min_version", "max_version",
                          "cipher_suites", "curve_preferences", "prefer_server_cipher_suites"});
  if (!entries) return entries.error();
  TlsServerConfig& tls = web.tls_server_config;
  // Stays unset when the key is not in the file, so that the default in TlsServerConfig survives.
  std::optional<bool> prefer;
  for (const auto& [key, value] : *entries) {
    Path field(path, key);
    if (key == "cert_file" || key == "key_file" || key == "client_ca_file") {
      auto text = Text(value, field);
      if (!text) return text.error();
      std::string& target = key == "cert_file"  ? tls.cert_file
                            : key == "key_file" ? tls.key_file
                                                : tls.client_ca_file;
      target = JoinPath(directory, *text);
    } else if (key == "cert" || key == "key") {
      auto text = Text(value, field);
      if (!text) return text.error();
      (key == "cert" ? tls.cert : tls.key) = std::move(*text);
    } else if (key == "client_auth_type") {
      auto text = Text(value, field);
      if (!text) return text.error();
      auto auth = text->empty() ? ClientAuth::kNoClientCert : Lookup(kClientAuthTypes, *text);
      if (!auth) return field.Fail(fmt::format("unknown client auth type \"{}\"", *text));
      tls.client_auth = *auth;
    } else if (key == "min_version" || key == "max_version") {
      auto text = Text(value, field);
      if (!text) return text.error();
      auto version = Lookup(kVersions, *text);
      // An empty text is no error: the minimum then becomes TLS 1.2, and the maximum 0, which
      // stands for no upper limit in the check further down.
      if (!version && !text->empty()) {
        return field.Fail(fmt::format("unknown TLS version \"{}\"", *text));
      }
      (key == "min_version" ? tls.min_version : tls.max_version) =
          version ? *version : (key == "min_version" ? kTls12 : 0);
    } else if (key == "client_allowed_sans") {
      auto texts = Texts(value, field);
      if (!texts) return texts.error();
      tls.client_allowed_sans = std::move(*texts);
    } else if (key == "cipher_suites") {
      auto texts = Texts(value, field);
      if (!texts) return texts.error();
      // The file's list replaces what was there instead of adding to it.
      tls.cipher_suites.clear();
      tls.tls13_cipher_suites.clear();
      for (const std::string& iana : *texts) {
        auto name = CipherName(iana, field);
        if (!name) return name.error();
        // The two kinds are stored under different names: TLS_AES_128_GCM_SHA256 keeps its IANA
        // name, while TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is stored as
        // ECDHE-RSA-AES128-GCM-SHA256.
        if (name->empty()) {
          tls.tls13_cipher_suites.push_back(iana);
        } else {
          tls.cipher_suites.push_back(std::move(*name));
        }
      }
    } else if (key == "curve_preferences") {
      auto texts = Texts(value, field);
      if (!texts) return texts.error();
      tls.curve_preferences.clear();
      for (const std::string& curve : *texts) {
        auto name = Lookup(kCurves, curve);
        if (!name) return field.Fail(fmt::format("unknown curve \"{}\"", curve));
        tls.curve_preferences.emplace_back(*name);
      }
    } else if (key == "prefer_server_cipher_suites") {
      auto flag = Bool(value, field);
      if (!flag) return flag.error();
      prefer = *flag;
    }
  }
  if (prefer) tls.prefer_server_cipher_suites = *prefer;

  // Only the two sources of the same item exclude each other; an inline cert together with a
  // key_file passes.
  if (!tls.cert.empty() && !tls.cert_file.empty()) {
    return Path(path, "cert").Fail("cert_file is set too: give one of them");
  }
  if (!tls.key.empty() && !tls.key_file.empty()) {
    return Path(path, "key").Fail("key_file is set too: give one of them");
  }
  const bool has_cert = !tls.cert_file.empty() || !tls.cert.empty();
  const bool has_key = !tls.key_file.empty() || !tls.key.empty();
  // With neither certificate nor key the section leaves TLS off and is still valid, unless it asks
  // for client certificates: plain HTTP would then silently drop that demand.
  if (!has_cert && !has_key) {
    if (!tls.client_ca_file.empty() || tls.client_auth != ClientAuth::kNoClientCert) {
      return Path(path, "cert_file").Fail("missing: client certificates need TLS");
    }
    return {};
  }
  if (!has_cert) return Path(path, "cert_file").Fail("missing");
  if (!has_key) return Path(path, "key_file").Fail("missing");
  if (VerifiesClientCert(tls.client_auth) && tls.client_ca_file.empty()) {
    return Path(path, "client_ca_file").Fail("missing: client_auth_type verifies certificates");
  }
  if (!tls.client_ca_file.empty() && tls.client_auth == ClientAuth::kNoClientCert) {
    return Path(path, "client_auth_type")
        .Fail("client_ca_file is set but no client certificate is asked for");
  }
  if (!tls.client_allowed_sans.empty() && !VerifiesClientCert(tls.client_auth)) {
    return Path(path, "client_allowed_sans").Fail("needs a client_auth_type that verifies");
  }
  // Compares the version constants as numbers, so they must rise with the version: TLS13 as
  // minimum with TLS12 as maximum fails here.
  if (tls.max_version != 0 && tls.min_version > tls.max_version) {
    return Path(path, "min_version").Fail("higher than max_version");
  }
  // Set only after every check has passed; WebConfig::Files reports nothing without it.
  web.tls = true;
  return {};
}

Status DecodeHttp(const YAML::Node& node, const Path& path, WebConfig& web) {
  auto entries = Entries(node, path, {"headers", "http2"});
  if (!entries) return entries.error();
  for (const auto& [key, value] : *entries) {
    Path field(path, key);
    if (key == "http2") {
      // Only HTTP/1.1 is served; the setting is accepted so that shared files still load.
      auto flag = Bool(value, field);
      if (!flag) return flag.error();
      continue;
    }
    // Any key passes here because Entries compares case exactly, while header names are matched
    // below without regard to case.
    auto headers = Entries(value, field, {});
    if (!headers) return headers.error();
    for (const auto& [header_name, header_value] : *headers) {
      // A named copy: clang 14 lambdas cannot capture structured bindings.
      const std::string& name = header_name;
      Path header(field, name);
      const auto* allowed = std::find_if(
          std::begin(kAllowedHeaders), std::end(kAllowedHeaders), [&](std::string_view known) {
            // The lengths must agree first: strncasecmp looks at name.size() bytes only, so
            // "X-Frame" would otherwise match "X-Frame-Options".
            return known.size() == name.size() &&
                   ::strncasecmp(known.data(), name.data(), name.size()) == 0;
          });
      if (allowed == std::end(kAllowedHeaders)) return header.Fail("may not be set");
      auto text = Text(header_value, header);
      if (!text) return text.error();
      // A CR or LF would end the header line early and turn the rest of the value into further
      // header lines.
      if (text->find_first_of("\r\n") != std::string::npos ||
          text->find('\0') != std::string::npos) {
        return header.Fail("value holds a line break");
      }
      // Stores the table's spelling, so "x-frame-options" becomes "X-Frame-Options".
      web.headers.emplace_back(std::string(*allowed), std::move(*text));
    }
  }
  return {};
}

// Checks the form of the hash only, at start-up rather than at a login. The length test must come
// first, as the fixed positions read below rely on it.
bool IsBcrypt(std::string_view hash) {
  // $2b$10$ then 22 characters of salt and 31 of hash.
  if (hash.size() != 60) return false;
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) {
    return false;
  }
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$') {
    return false;
  }
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // The two digits are bcrypt's cost, a power of two: "10" gives 1 * 10 + 0 = 10 and passes, "03"
  // and "32" do not.
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
  });
}

// Any key is taken as a user name, and one bad entry fails the whole section.
Status DecodeUsers(const YAML::Node& node, const Path& path, WebConfig& web) {
  auto entries = Entries(node, path, {});
  if (!entries) return entries.error();
  for (const auto& [user, value] : *entries) {
    Path field(path, user);
    // Basic authentication sends "user:password" and splits it at the first colon, so such a name
    // could never match.
    if (user.find(':') != std::string::npos) return field.Fail("a user name may not hold ':'");
    if (!value.IsScalar() || !IsBcrypt(value.Scalar())) {
      // The value itself stays out of the message: it is a password hash.
      return field.Fail("not a bcrypt hash ($2a$, $2b$ or $2y$)");
    }
    web.basic_auth[user] = value.Scalar();
  }
  return {};
}

}  // namespace

// Names the files the TLS settings refer to; an inline cert or key has no file and adds nothing.
std::vector<std::string> WebConfig::Files() const {
  if (!tls) return {};
  std::vector<std::string> files;
  for (const std::string* file : {&tls_server_config.cert_file, &tls_server_config.key_file}) {
    if (!file->empty()) files.push_back(*file);
  }
  if (!tls_server_config.client_ca_file.empty()) {
    files.push_back(tls_server_config.client_ca_file);
  }
  return files;
}

// An empty text parses to a null root, which has no entries, and so gives a default WebConfig
// without error. The try block spans the decoding too, since yaml-cpp can also throw while nodes
// are read.
Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view directory) {
  WebConfig web;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
    const Path top;
    auto entries =
        Entries(root, top, {"tls_server_config", "http_server_config", "basic_auth_users"});
    if (!entries) return entries.error();
    for (const auto& [key, value] : *entries) {
      Path field(top, key);
      // Entries has let through just three keys, so the last branch can only be basic_auth_users.
      Status decoded = key == "tls_server_config"    ? DecodeTls(value, field, directory, web)
                       : key == "http_server_config" ? DecodeHttp(value, field, web)
                                                     : DecodeUsers(value, field, web);
      if (!decoded) return decoded.error();
    }
  } catch (const YAML::Exception& error) {
    // The message names a line and column, never the text around it.
    return Error{fmt::format("line {}: {}", error.mark.line + 1, error.msg)};
  }
  return web;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto content = ReadBoundedFile(path, kMaxWebConfigFileBytes);
  if (!content) return content.error();
  // Relative files follow the configuration file's folder, not the working directory; a bare
  // "web.yml" has no parent, and its relative names stay as they are.
  auto decoded = DecodeWebConfig(*content, std::filesystem::path(path).parent_path().string());
  if (!decoded) return Error{fmt::format("{}: {}", path, decoded.error().text)};
  return decoded;
}

}  // namespace unitscope::config
