/*
 * Turns the TLS settings into a server context, and reads back when the certificate in such a
 * context ends. NewTlsContext sets protocol versions, suites and groups, then loads the chain,
 * then the key, then the client CAs and the verify policy; the first failure ends it with an error
 * that names the field. The order matters: the key is compared with the chain already in the
 * context, and the TLS 1.2 check needs versions, suites and key together. OpenSSL reports through
 * an error queue kept per thread, which is emptied at the start and after a failure is turned into
 * text, so that a stale entry does not explain a later failure.
 */
#include "access/tls_context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/bounded_file.h"

namespace unitscope::access {
namespace {

namespace ssl = boost::asio::ssl;

// Certificate chains and keys are small; a larger file is not one.
constexpr size_t kMaxPemBytes = 1 << 20;
// The array includes the closing NUL; its user passes the size minus one, so the id is the nine
// letters, within OpenSSL's limit of 32 bytes.
constexpr unsigned char kSessionContext[] = "unitscope";
// Used when the configuration lists suites itself; with the default list the error blames the key
// instead.
constexpr const char* kNoTls12Suite =
    "no suite listed can serve TLS 1.2 with this certificate's key (TLS 1.3 suites are not "
    "configurable); add one, or set min_version: TLS13";
// TLS 1.2 without a list: forward secrecy and AEAD only, as Go serves it. TLS 1.3 keeps its own.
constexpr const char* kDefaultCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// These deleters let unique_ptr own OpenSSL objects, so that the early returns below release them.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Frees the names in the stack too, so their text has to be copied out first.
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// Frees the stack but not its elements: SSL_get1_supported_ciphers hands over the stack, while the
// ciphers belong to the library.
struct CipherStackFree {
  void operator()(STACK_OF(SSL_CIPHER) * ciphers) const { sk_SSL_CIPHER_free(ciphers); }
};

// A service has no one to type a passphrase: OpenSSL's default would prompt on the terminal.
int RefusePassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
  // A length of 0 comes back at once with the buffer untouched, so nothing waits for input.
  return 0;
}

// The reason OpenSSL gives for the last failure, or `fallback`.
std::string SslReason(std::string_view fallback) {
  // Peeks at the newest entry, then empties the queue. The reason can be null even with a code, as
  // for system errors, hence the second use of `fallback`.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

// For example, "client_ca_file" and "no PEM certificate found" give
// "tls_server_config.client_ca_file: no PEM certificate found".
Error FieldError(std::string_view field, std::string_view message) {
  return Error{fmt::format("tls_server_config.{}: {}", field, message)};
}

Result<std::string> ReadPem(std::string_view field, const std::string& path) {
  auto content = ReadBoundedFile(path, kMaxPemBytes);
  if (!content) return FieldError(field, content.error().text);
  return content;
}

// The PEM text given inline, or read from the file; `field` names the one in use.
Result<std::string> PemOf(const std::string& inline_pem, const std::string& path,
                          std::string_view& field, std::string_view inline_field) {
  // Inline text wins over a path. `field` comes in naming the file setting and changes only here,
  // so that later errors about the content blame "cert" rather than "cert_file" when the text was
  // inline.
  if (!inline_pem.empty()) {
    field = inline_field;
    return inline_pem;
  }
  return ReadPem(field, path);
}

// Whether a TLS 1.2 suite can be used with a key of this type.
bool KeyFits(const SSL_CIPHER* cipher, int key_type) {
  // The suite's authentication decides, not its key exchange: ECDHE-RSA-AES128-GCM-SHA256 needs an
  // RSA key, ECDHE-ECDSA-AES128-GCM-SHA256 an EC or Edwards one. Suites authenticated another way,
  // such as by a pre-shared key, do not use the certificate's key and give false.
  switch (SSL_CIPHER_get_auth_nid(cipher)) {
    case NID_auth_rsa:
      return key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS;
    case NID_auth_ecdsa:
      return key_type == EVP_PKEY_EC || key_type == EVP_PKEY_ED25519 || key_type == EVP_PKEY_ED448;
    case NID_auth_dss:
      return key_type == EVP_PKEY_DSA;
    default:
      return false;
  }
}

// Whether TLS 1.2 has a suite left that the library will negotiate (version range, security
// level) and that the certificate's key can sign for.
bool Tls12HasSuite(SSL_CTX* ctx, const EVP_PKEY* key) {
  // The list is taken from an SSL object because SSL_get1_supported_ciphers applies the version
  // range and security level, which the context's own list does not. Versions and suites must
  // therefore be set before this call. Failing to get the object or the list counts as having no
  // suite, so the caller refuses what could not be checked.
  std::unique_ptr<SSL, SslFree> probe(SSL_new(ctx));
  if (!probe) return false;
  std::unique_ptr<STACK_OF(SSL_CIPHER), CipherStackFree> supported(
      SSL_get1_supported_ciphers(probe.get()));
  if (!supported) return false;
  const int key_type = EVP_PKEY_get_base_id(key);
  for (int i = 0; i < sk_SSL_CIPHER_num(supported.get()); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(supported.get(), i);
    // TLS 1.3 suites are tied to no key type and say nothing about TLS 1.2. Suites marked with an
    // older version do count, since TLS 1.2 can still negotiate them.
    if (std::string_view(SSL_CIPHER_get_version(cipher)) == "TLSv1.3") continue;
    if (KeyFits(cipher, key_type)) return true;
  }
  return false;
}

// Every certificate in PEM text; none is an error.
Result<std::vector<std::unique_ptr<X509, X509Free>>> Certificates(std::string_view field,
                                                                  const std::string& pem) {
  // The BIO reads from `pem` without copying, so `pem` must outlive it. The cast to int fits
  // because ReadPem has bounded the size to 1 MiB.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  while (bio) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // Reaching the end of the text also queues an error, and that is the normal way out of the loop.
  ERR_clear_error();
  if (certs.empty()) return FieldError(field, "no PEM certificate found");
  return certs;
}

// The certificate's DNS names, e-mail addresses, IP addresses and URIs, as text.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> found;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension yields no names, which the verify callback treats as not
  // allowed when a list is configured.
  if (!names) return found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // `type` says which member of the union is valid; these three kinds share `ia5`.
    switch (name->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        const ASN1_IA5STRING* text = name->d.ia5;
        // Copied by length, not up to a NUL: a name such as "good\0bad" stays eight bytes long and
        // does not compare equal to "good".
        found.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(ASN1_STRING_length(text)));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        int length = ASN1_STRING_length(ip);
        char text[INET6_ADDRSTRLEN] = {};
        // Four bytes are IPv4 and sixteen IPv6; another length is left out. inet_ntop writes the
        // short form, so an allowed name has to read "::1", not "0:0:0:0:0:0:0:1".
        int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
        if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text)) {
          found.emplace_back(text);
        }
        break;
      }
      default:
        break;
    }
  }
  return found;
}

}  // namespace

std::optional<std::time_t> CertificateNotAfter(ssl::context& context) {
  // The certificate is lent by the context, which goes on owning it, so it is not freed here.
  X509* cert = SSL_CTX_get0_certificate(context.native_handle());
  if (cert == nullptr) return std::nullopt;
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The broken-down time is in UTC; mktime would shift it by the local time zone.
  return ::timegm(&when);
}

Result<std::shared_ptr<ssl::context>> NewTlsContext(const config::TlsServerConfig& config) {
  ERR_clear_error();
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& error) {
    // Only when OpenSSL cannot make a context at all (out of memory).
    return Error{fmt::format("tls_server_config: {}", error.what())};
  }
  SSL_CTX* ctx = context->native_handle();
  // The key is read below with the callback passed directly; this setting covers PEM read through
  // the context, such as the certificate chain.
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassphrase);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (config.prefer_server_cipher_suites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(ctx, config.min_version) != 1) {
    return FieldError("min_version", SslReason("not supported"));
  }
  // OpenSSL 3 signs TLS 1.0 and 1.1 handshakes only at security level 0: above it the setting
  // would be accepted and never served.
  if (config.min_version < config::kTls12 && SSL_CTX_get_security_level(ctx) > 0) {
    return FieldError(
        "min_version",
        fmt::format("{} cannot be served: this system's OpenSSL (security level {}) refuses TLS "
                    "1.0 and 1.1 handshakes; use TLS12 or TLS13",
                    config.min_version == config::kTls10 ? "TLS10" : "TLS11",
                    SSL_CTX_get_security_level(ctx)));
  }
  // 0 sets no upper limit, leaving the highest version the library supports.
  if (SSL_CTX_set_max_proto_version(ctx, config.max_version) != 1) {
    return FieldError("max_version", SslReason("not supported"));
  }
  const bool suites_given = !config.cipher_suites.empty() || !config.tls13_cipher_suites.empty();
  // Whether the range includes TLS 1.2: with no maximum, a minimum of TLS12 does and one of TLS13
  // does not.
  const bool tls12 = config.min_version <= config::kTls12 &&
                     (config.max_version == 0 || config.max_version >= config::kTls12);
  if (!config.cipher_suites.empty()) {
    std::string list;
    for (const std::string& name : config.cipher_suites) {
      if (!list.empty()) list += ':';
      list += name;
    }
    // OpenSSL skips names it does not know and fails when no suite is left, hence the fallback
    // text. The call leaves TLS 1.3 suites alone.
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return FieldError("cipher_suites", SslReason("none of the suites is usable"));
    }
  } else if (!suites_given && SSL_CTX_set_cipher_list(ctx, kDefaultCipherList) != 1) {
    return FieldError("cipher_suites", SslReason("the default suites are not usable"));
  }
  if (!config.curve_preferences.empty()) {
    std::string list;
    for (const std::string& name : config.curve_preferences) {
      if (!list.empty()) list += ':';
      list += name;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      return FieldError("curve_preferences", SslReason("not supported"));
    }
  }

  std::string_view cert_field = "cert_file";
  auto cert = PemOf(config.cert, config.cert_file, cert_field, "cert");
  if (!cert) return cert.error();
  boost::system::error_code error;
  // The first certificate in the text is the server's own; those after it are sent along as its
  // chain.
  context->use_certificate_chain(boost::asio::buffer(*cert), error);
  if (error) {
    ERR_clear_error();
    return FieldError(cert_field, "no usable PEM certificate: " + error.message());
  }
  std::string_view key_field = "key_file";
  auto key = PemOf(config.key, config.key_file, key_field, "key");
  if (!key) return key.error();
  // Read into an object of its own rather than straight into the context, because the match and
  // suite checks below need the key itself.
  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  std::unique_ptr<EVP_PKEY, KeyFree> private_key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, RefusePassphrase, nullptr)
              : nullptr);
  // Looked for before the text is wiped. Both "BEGIN ENCRYPTED PRIVATE KEY" and the older
  // "Proc-Type: 4,ENCRYPTED" contain the word; it merely picks the message once reading has
  // failed.
  const bool encrypted = key->find("ENCRYPTED") != std::string::npos;
  // Overwrites this copy in a way the compiler may not drop. key_bio still points into the buffer,
  // so nothing may be read from it after this.
  OPENSSL_cleanse(key->data(), key->size());
  // The key's text never goes into a message, only OpenSSL's reason.
  if (!private_key) {
    ERR_clear_error();
    if (encrypted) {
      return FieldError(key_field,
                        "the private key is encrypted and no passphrase is ever asked for: give "
                        "it unencrypted, readable by this service only");
    }
    return FieldError(key_field, "no PEM private key found");
  }
  // Checked apart from the call below so that the message can name the certificate's setting,
  // chosen by the same rule as in PemOf.
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), private_key.get()) != 1) {
    ERR_clear_error();
    return FieldError(key_field, config.cert.empty() ? "does not match the certificate in cert_file"
                                                     : "does not match the certificate in cert");
  }
  // The context takes its own reference, so private_key can be released on return.
  if (SSL_CTX_use_PrivateKey(ctx, private_key.get()) != 1) {
    return FieldError(key_field, SslReason("not usable"));
  }
  // A list of TLS 1.3 names only leaves TLS 1.2 with none (OpenSSL would keep its own).
  const bool only_tls13 = suites_given && config.cipher_suites.empty();
  // An RSA key with only ECDHE-ECDSA-AES128-GCM-SHA256 listed and a minimum of TLS12 is refused
  // here, although OpenSSL accepted each setting alone. With a minimum of TLS13 `tls12` is false
  // and the check is skipped.
  if (tls12 && (only_tls13 || !Tls12HasSuite(ctx, private_key.get()))) {
    ERR_clear_error();
    if (suites_given) return FieldError("cipher_suites", kNoTls12Suite);
    return FieldError(key_field, "no TLS 1.2 suite can use this kind of key");
  }

  if (!config.client_ca_file.empty()) {
    auto pem = ReadPem("client_ca_file", config.client_ca_file);
    if (!pem) return pem.error();
    auto cas = Certificates("client_ca_file", *pem);
    if (!cas) return cas.error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& ca : *cas) {
      // The store is what client chains are verified against; the client CA list supplies the
      // names sent in the certificate request, which help a client pick a certificate. Both keep
      // what they need, so `cas` may be freed afterwards.
      if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
        return FieldError("client_ca_file", SslReason("certificate not usable"));
      }
    }
  }
  // Resumed sessions of clients with certificates need a context id.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  // verify_peer alone asks for a certificate but lets a client without one through; the added flag
  // ends the handshake in that case. Whether a certificate that was sent gets checked is decided
  // in the callback.
  int mode = ssl::verify_none;
  switch (config.client_auth) {
    case config::ClientAuth::kNoClientCert:
      break;
    case config::ClientAuth::kRequestClientCert:
    case config::ClientAuth::kVerifyClientCertIfGiven:
      mode = ssl::verify_peer;
      break;
    case config::ClientAuth::kRequireAnyClientCert:
    case config::ClientAuth::kRequireAndVerifyClientCert:
      mode = ssl::verify_peer | ssl::verify_fail_if_no_peer_cert;
      break;
  }
  context->set_verify_mode(mode, error);
  if (mode != ssl::verify_none) {
    // OpenSSL calls this for the certificates of the chain, ending with the client's own at depth
    // 0. The settings are captured by value because the context outlives this call and may outlive
    // `config`.
    context->set_verify_callback(
        [verify = config::VerifiesClientCert(config.client_auth),
         sans = config.client_allowed_sans](bool preverified, ssl::verify_context& verifying) {
          // Returning true makes OpenSSL go on despite an error, so without `verify` a certificate
          // from an unknown issuer is accepted.
          if (!verify) return true;
          if (!preverified) return false;
          X509_STORE_CTX* store = verifying.native_handle();
          // Only the client's own certificate has to carry an allowed name, not the CAs above it.
          if (sans.empty() || X509_STORE_CTX_get_error_depth(store) != 0) return true;
          std::vector<std::string> names = SubjectAltNames(X509_STORE_CTX_get_current_cert(store));
          // One match is enough. The comparison is exact: case counts, and a "*" in the list is an
          // ordinary character.
          bool allowed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return std::find(sans.begin(), sans.end(), name) != sans.end();
          });
          // The chain itself verified, so without this the store would hold no error to explain
          // the refusal.
          if (!allowed) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
          return allowed;
        },
        error);
  }
  ERR_clear_error();
  return context;
}

}  // namespace unitscope::access
