#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "client/connection_pool.h"
#include "client/tls_context.h"
#include "client/tls_session_cache.h"
#include "platform/error.h"

namespace tolvaren::client {

/// How connections to one https relay speak TLS: the relay's certificate
/// must name the host of its URL (SNI carries that name), and each new
/// connection offers the session of an earlier one. Owned by that relay's
/// client and outlives its connections; safe across threads.
class RelayTls {
 public:
  /// Handshakes so far: `resumed` of them abbreviated by a kept session.
  struct Handshakes {
    std::uint64_t full = 0;
    std::uint64_t resumed = 0;
  };

  RelayTls(ReloadingTlsContext& contexts, std::string host)
      : contexts_(contexts), host_(std::move(host)) {}

  /// Puts TLS over `connection`'s TCP stream, ready for the handshake.
  std::optional<platform::Error> Wrap(Connection& connection);
  /// Whether a kept `connection` was made with the current context: one made
  /// before the client's certificate changed still shows the old one.
  bool Current(const Connection& connection) {
    return connection.tls_context == contexts_.Current();
  }
  /// Counts `connection`'s finished handshake.
  void Handshaken(Connection& connection);
  Handshakes Count() const { return {full_.load(), resumed_.load()}; }

 private:
  ReloadingTlsContext& contexts_;
  const std::string host_;
  TlsSessionCache sessions_;
  std::atomic<std::uint64_t> full_{0}, resumed_{0};
};

/// Why the handshake over `connection` failed, from `ec` and the result of
/// checking the relay's certificate.
platform::Error HandshakeError(Connection& connection,
                               const boost::system::error_code& ec);

}  // namespace tolvaren::client
