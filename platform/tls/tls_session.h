#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace tolvaren::platform::tls {

/// The server end of one TLS connection, driven straight on its socket's
/// file descriptor in the connection's own readiness model: wait until the
/// socket is readable (or writable), then call ReadSome/WriteSome, which never
/// block. It holds no buffer of its own, and OpenSSL's are released between
/// records (SSL_MODE_RELEASE_BUFFERS), so an idle or waiting connection costs
/// only OpenSSL's connection state. Asio's ssl::stream was not used because
/// it keeps about 70 KiB of fixed record buffers per connection
/// (tolvaren-bench-tls-memory).
///
/// Owned by its connection; the socket must outlive it and stay open while
/// it is used. Not safe across threads (neither is the connection).
/// Before a read wait, check HasPending(): bytes OpenSSL already decrypted
/// do not make the socket readable. OpenSSL's error queue is per thread and
/// shared by all connections on it; every call here leaves it empty.
class TlsSession {
 public:
  /// What a step wants before it can go on, or that it is done.
  enum class Want { kNothing, kRead, kWrite };
  struct Step {
    std::size_t bytes = 0;  // moved by ReadSome/WriteSome
    Want want = Want::kNothing;
    /// Set when the connection is over: eof for the peer's close (with or
    /// without close_notify), or the TLS or system error.
    boost::system::error_code error;
  };

  /// Wraps `socket`, made non-blocking, with a new SSL of `context`, which it
  /// keeps alive.
  TlsSession(boost::asio::ip::tcp::socket& socket,
             std::shared_ptr<boost::asio::ssl::context> context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Step Handshake();
  Step ReadSome(std::span<char> into);
  Step WriteSome(std::string_view bytes);
  /// Sends close_notify once (does not wait for the peer's), so that the
  /// session stays resumable.
  void Shutdown();
  bool HasPending() const;

  SSL* native_handle() { return ssl_; }

 private:
  Step Finish(int ok, std::size_t n);

  std::shared_ptr<boost::asio::ssl::context> context_;
  SSL* ssl_;
};

/// Runs the server handshake of `tls` on `socket`, waiting for readiness as
/// needed; gives up with `timed_out` after `limit`, so that a peer that
/// connects and stays silent cannot hold the socket. Returns the error or
/// none.
boost::asio::awaitable<boost::system::error_code> ServerHandshake(
    boost::asio::ip::tcp::socket& socket, TlsSession& tls,
    std::chrono::steady_clock::duration limit);

/// Writes all of `bytes`, waiting for the socket to take them.
boost::asio::awaitable<boost::system::error_code> WriteAll(
    boost::asio::ip::tcp::socket& socket, TlsSession& tls,
    std::string_view bytes);

}  // namespace tolvaren::platform::tls
