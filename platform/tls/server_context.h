#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "platform/error.h"
#include "platform/tls/reloading_context.h"
#include "platform/tls/tls_server_config.h"

namespace tolvaren::platform::tls {

/// Builds the TLS server context that `config` describes: certificate chain
/// and key (checked to match), client CA and verify mode per
/// `client_auth`, version bounds, TLS 1.2 cipher suites and their order,
/// key-exchange groups. Connections release OpenSSL's read and write buffers
/// while idle (SSL_MODE_RELEASE_BUFFERS), so a waiting poll holds none; the
/// session cache and session tickets let a client resume without a full
/// handshake. Reads the files (blocking): call at start-up or from
/// ReloadingContext. Errors name the key and the file, and say in words what
/// is wrong with it (PemFileProblem); an encrypted key is refused, never
/// asked a passphrase for.
///
/// TLS10 and TLS11 are accepted as bounds, but OpenSSL 3's default security
/// level refuses the SHA-1 signatures those versions need, so such clients
/// still fail; the relay's own clients and Prometheus speak TLS 1.2 or 1.3.
///
/// The context is immutable once built and may serve connections on many
/// threads at once.
Result<std::shared_ptr<boost::asio::ssl::context>> BuildServerContext(
    const TlsServerConfig& config);

/// The server context of `config`, rebuilt when its certificate, key or
/// client CA file changes; fails at once as BuildServerContext does.
Result<std::unique_ptr<ReloadingContext>> ReloadingServerContext(
    TlsServerConfig config, ReloadingContext::ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval = std::chrono::seconds(1));

}  // namespace tolvaren::platform::tls
