#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "platform/error.h"
#include "platform/tls/web_config.h"

namespace tolvaren::platform::tls {

/// Builds the TLS server context that `config` describes: certificate chain
/// and key (checked to match), client CA and verify mode per
/// `client_auth`, version bounds, TLS 1.2 cipher suites and their order,
/// key-exchange groups. Connections release OpenSSL's read and write buffers
/// while idle (SSL_MODE_RELEASE_BUFFERS), so a waiting poll holds none; the
/// session cache and session tickets let a client resume without a full
/// handshake. Reads the files (blocking): call at start-up or from
/// ReloadingContext. Errors name the key and the file, with OpenSSL's reason.
///
/// The context is immutable once built and may serve connections on many
/// threads at once.
Result<std::shared_ptr<boost::asio::ssl::context>> BuildServerContext(
    const TlsServerConfig& config);

}  // namespace tolvaren::platform::tls
