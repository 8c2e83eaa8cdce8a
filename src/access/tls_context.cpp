#include "access/tls_context.h"

#include <arpa/inet.h>

#include <algorithm>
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
constexpr unsigned char kSessionContext[] = "unitscope";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// The reason OpenSSL gives for the last failure, or `fallback`.
std::string SslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

Error FieldError(std::string_view field, std::string_view message) {
  return Error{fmt::format("tls_server_config.{}: {}", field, message)};
}

Result<std::string> ReadPem(std::string_view field, const std::string& path) {
  auto content = ReadBoundedFile(path, kMaxPemBytes);
  if (!content) return FieldError(field, content.error().text);
  return content;
}

// Every certificate in PEM text; none is an error.
Result<std::vector<std::unique_ptr<X509, X509Free>>> Certificates(std::string_view field,
                                                                  const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  while (bio) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (certs.empty()) return FieldError(field, "no PEM certificate found");
  return certs;
}

// The certificate's DNS names, e-mail addresses, IP addresses and URIs, as text.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> found;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    switch (name->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        const ASN1_IA5STRING* text = name->d.ia5;
        found.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(ASN1_STRING_length(text)));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        int length = ASN1_STRING_length(ip);
        char text[INET6_ADDRSTRLEN] = {};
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
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (config.prefer_server_cipher_suites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(ctx, config.min_version) != 1) {
    return FieldError("min_version", SslReason("not supported"));
  }
  if (SSL_CTX_set_max_proto_version(ctx, config.max_version) != 1) {
    return FieldError("max_version", SslReason("not supported"));
  }
  if (!config.cipher_suites.empty()) {
    std::string list;
    for (const std::string& name : config.cipher_suites) {
      if (!list.empty()) list += ':';
      list += name;
    }
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return FieldError("cipher_suites", SslReason("none of the suites is usable"));
    }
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

  auto cert = ReadPem("cert_file", config.cert_file);
  if (!cert) return cert.error();
  boost::system::error_code error;
  context->use_certificate_chain(boost::asio::buffer(*cert), error);
  if (error) {
    ERR_clear_error();
    return FieldError("cert_file", "no usable PEM certificate: " + error.message());
  }
  auto key = ReadPem("key_file", config.key_file);
  if (!key) return key.error();
  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  std::unique_ptr<EVP_PKEY, KeyFree> private_key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(key->data(), key->size());
  // The key's text never goes into a message, only OpenSSL's reason.
  if (!private_key) {
    ERR_clear_error();
    return FieldError("key_file", "no PEM private key found");
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), private_key.get()) != 1) {
    ERR_clear_error();
    return FieldError("key_file", "does not match the certificate in cert_file");
  }
  if (SSL_CTX_use_PrivateKey(ctx, private_key.get()) != 1) {
    return FieldError("key_file", SslReason("not usable"));
  }

  if (!config.client_ca_file.empty()) {
    auto pem = ReadPem("client_ca_file", config.client_ca_file);
    if (!pem) return pem.error();
    auto cas = Certificates("client_ca_file", *pem);
    if (!cas) return cas.error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& ca : *cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
        return FieldError("client_ca_file", SslReason("certificate not usable"));
      }
    }
  }
  // Resumed sessions of clients with certificates need a context id.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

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
    context->set_verify_callback(
        [verify = config::VerifiesClientCert(config.client_auth),
         sans = config.client_allowed_sans](bool preverified, ssl::verify_context& verifying) {
          if (!verify) return true;
          if (!preverified) return false;
          X509_STORE_CTX* store = verifying.native_handle();
          if (sans.empty() || X509_STORE_CTX_get_error_depth(store) != 0) return true;
          std::vector<std::string> names = SubjectAltNames(X509_STORE_CTX_get_current_cert(store));
          bool allowed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return std::find(sans.begin(), sans.end(), name) != sans.end();
          });
          if (!allowed) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
          return allowed;
        },
        error);
  }
  ERR_clear_error();
  return context;
}

}  // namespace unitscope::access
