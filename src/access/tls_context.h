#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "common/result.h"
#include "config/web_config.h"

namespace unitscope::access {

// A server context built from the TLS settings: certificate chain and key (checked to match),
// protocol versions, suites, groups and the client certificate policy, including the allowed
// subject alternative names. The error names the field whose file or value is at fault.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const config::TlsServerConfig& config);

}  // namespace unitscope::access
