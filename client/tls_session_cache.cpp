/*
 * Holds the latest TLS session of one relay and offers it on the next connection. Attach leaves
 * the cache's address in the SSL object; onNewSession finds the cache through it when OpenSSL
 * reports a session. Enable has to run on the context first, or no session is reported.
 */
#include "client/tls_session_cache.h"

namespace tolvaren::client {

namespace {

int cacheIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

void TlsSessionCache::Enable(SSL_CTX* ctx) {
  // OpenSSL's own store stays off: each relay keeps its session here.
  SSL_CTX_set_session_cache_mode(
      ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsSessionCache::onNewSession);
}

TlsSessionCache::~TlsSessionCache() {
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

void TlsSessionCache::Attach(
    SSL* ssl, const std::shared_ptr<boost::asio::ssl::context>& context) {
  SSL_set_ex_data(ssl, cacheIndex(), this);
  std::lock_guard lock(mu_);
  if (context_ != context) {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    session_ = nullptr;
    // Holding the context keeps its address from being reused, so comparing pointers reliably
    // tells contexts apart.
    context_ = context;
  }
  // SSL_set_session takes its own reference, so session_ stays owned here.
  if (session_ != nullptr && SSL_SESSION_is_resumable(session_))
    SSL_set_session(ssl, session_);
}

int TlsSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache =
      static_cast<TlsSessionCache*>(SSL_get_ex_data(ssl, cacheIndex()));
  // Returning 0 leaves the session's reference with OpenSSL, which releases it.
  if (cache == nullptr) return 0;
  std::lock_guard lock(cache->mu_);
  if (!cache->context_ ||
      cache->context_->native_handle() != SSL_get_SSL_CTX(ssl)) {
    return 0;  // a connection of a context since replaced
  }
  if (cache->session_ != nullptr) SSL_SESSION_free(cache->session_);
  cache->session_ = session;  // the reference OpenSSL hands over
  return 1;
}

}  // namespace tolvaren::client
