#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>

namespace tolvaren::client {

/// The TLS session of one relay, kept from its connections so that the next
/// connection resumes it with an abbreviated handshake. Owned by that relay's
/// client and outlives its connections; safe across threads.
class TlsSessionCache {
 public:
  /// Makes `ctx` hand each new session (a ticket from the relay) to the cache
  /// its connection is attached to.
  static void Enable(SSL_CTX* ctx);

  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;
  ~TlsSessionCache();

  /// Ties `ssl`, a new connection made with `context`, to this cache: it
  /// offers the kept session, and the sessions the relay hands it are kept.
  /// A session from an older context is dropped, not offered: the context
  /// was rebuilt because the client's certificate changed. REQUIRES: this
  /// cache outlives `ssl`.
  void Attach(SSL* ssl,
              const std::shared_ptr<boost::asio::ssl::context>& context);

 private:
  static int onNewSession(SSL* ssl, SSL_SESSION* session);

  std::mutex mu_;  // guards the two below
  std::shared_ptr<boost::asio::ssl::context> context_;
  SSL_SESSION* session_ = nullptr;  // owned; from a connection of context_
};

}  // namespace tolvaren::client
