#pragma once

#include <ctime>
#include <memory>
#include <optional>

#include <boost/asio/ssl/context.hpp>

#include "common/result.h"
#include "config/web_config.h"

namespace unitscope::access {

// A server context built from the TLS settings: certificate chain and key (checked to match),
// protocol versions, suites, groups and the client certificate policy, including the allowed
// subject alternative names. The error names the field whose file or value is at fault; a setting
// the library would accept and then not serve (TLS 1.0, a suite list that leaves TLS 1.2 empty)
// is an error too. An encrypted key is refused: no passphrase is ever asked for.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const config::TlsServerConfig& config);

// When the context's server certificate stops being valid; none without a certificate.
std::optional<std::time_t> CertificateNotAfter(boost::asio::ssl::context& context);

}  // namespace unitscope::access
