#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/peer_watch.h"
#include "platform/net/stream_socket.h"

namespace tolvaren::platform::tls {
struct PeerIdentity;
}

namespace tolvaren::platform::http {

/// The bytes of one connection, plain or over TLS, so that the connection
/// reads and writes without asking which: reads that never wait (the caller
/// waits for the socket), writes that wait for room under a write deadline,
/// the start of TLS on the peer's first bytes, close_notify and the graceful
/// close. It keeps what it learnt of the peer: more to read, the end of its
/// stream, a failed read or write, a passed deadline. A plain connection
/// pays one null pointer for TLS. Lives in its connection; used on the
/// connection's loop only.
class ConnectionStream {
 public:
  explicit ConnectionStream(boost::asio::ip::tcp::socket socket);
  /// Sends close_notify on a TLS stream that still can.
  ~ConnectionStream();
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  /// Sets the connection's socket options and makes it non-blocking, so that
  /// reads made once it is readable never block; false when that failed.
  bool Start();
  /// The peer's address as "1.2.3.4:5" or "[::1]:5" (a mapped IPv4 address
  /// as IPv4), or empty when it is gone.
  std::string RemoteAddress() const;
  net::StreamSocket& socket() { return socket_; }

  /// How the start of TLS ended.
  enum class TlsStart { kSecured, kPlainHttp, kGone };
  /// Waits for the peer's first bytes holding no TLS state (a peer that says
  /// nothing costs what a plain one does), then runs the handshake with
  /// `context`, both under `bound` on `watch` (the caller's OnDeadline calls
  /// TimeOut). kPlainHttp: the first byte starts a request line instead of a
  /// TLS record, and nothing was read. Once secured, identity() holds the
  /// peer's verified names, if any.
  boost::asio::awaitable<TlsStart> StartTls(
      std::shared_ptr<boost::asio::ssl::context> context, PeerWatch& watch,
      std::chrono::nanoseconds bound);
  bool tls() const { return tls_ != nullptr; }
  /// The verified names of a TLS peer; null on plain connections and for a
  /// peer without a verified certificate.
  const tls::PeerIdentity* identity() const;

  /// Reads what the connection holds, up to `size` bytes, without waiting.
  /// `ec`: would_block when nothing is there yet, eof at the end of the
  /// stream (eof() then holds), or the failure (broken() then holds).
  std::size_t ReadInto(char* data, std::size_t size,
                       boost::system::error_code& ec);
  /// The same into the calling thread's read buffer, which the caller must
  /// be done with before it next suspends: other connections of the loop use
  /// it meanwhile. So no connection holds a read buffer while it waits.
  std::string_view ReadNow(boost::system::error_code& ec);
  /// The same, up to `size` bytes (at most the buffer's).
  std::string_view ReadNow(std::size_t size, boost::system::error_code& ec);
  /// The caller read what it wanted and no more (a body's end): a peer
  /// seldom sends more behind it, and the next wait's re-arm reports it if
  /// it did, where reading on would cost a call that finds nothing. OpenSSL
  /// may hold more than any wait reports, so a TLS stream reads on.
  void StopAtWanted();
  /// Whether the last read left bytes or the end of the stream to read.
  bool more() const { return more_; }
  /// Whether the last read found the socket empty, end of stream included,
  /// with no suspension since: a wait now needs no re-arm of the poller
  /// (net::StreamSocket::WaitReadable). Cleared by reading it.
  bool TakeEmptied() { return std::exchange(emptied_, false); }
  /// For a suspension: whatever the last read found may have changed.
  void ForgetEmptied() { emptied_ = false; }

  /// The outcome of a write.
  enum class Written { kAll, kFailed, kAbandoned };
  /// Writes both buffers whole: at once as far as the socket takes them, the
  /// rest as room comes, with `timeout` armed on `watch` only while the
  /// socket is full, and again whenever bytes went out. kAbandoned: the peer
  /// took nothing for that long; the connection is then over.
  boost::asio::awaitable<Written> WriteAll(
      std::array<boost::asio::const_buffer, 2> buffers, PeerWatch& watch,
      std::chrono::nanoseconds timeout);
  /// The same for any number of buffers (a head and a body's spans), which
  /// must stay in place until the write is done.
  boost::asio::awaitable<Written> WriteBuffers(
      std::span<const boost::asio::const_buffer> buffers, PeerWatch& watch,
      std::chrono::nanoseconds timeout);

  /// Half-closes (after close_notify), then reads and drops what the peer
  /// still sends for a bounded time before closing, so that unread request
  /// bytes do not make the kernel reset the connection before the peer has
  /// read the last reply.
  boost::asio::awaitable<void> CloseGracefully();

  /// The armed deadline passed: ends any wait on the socket, which then
  /// finds timed_out().
  void TimeOut();
  bool timed_out() const { return timed_out_; }
  /// The peer has finished sending.
  bool eof() const { return eof_; }
  /// Nothing more can be read or written.
  bool broken() const { return broken_; }
  void set_broken() { broken_ = true; }
  bool peer_gone() const { return eof_ || broken_; }

 private:
  struct TlsState;

  void shutdownTls();
  template <typename Buffers>
  boost::asio::awaitable<Written> writeAll(Buffers buffers, PeerWatch& watch,
                                           std::chrono::nanoseconds timeout);
  template <typename Buffers>
  boost::asio::awaitable<Written> writeTls(const Buffers& buffers,
                                           PeerWatch& watch,
                                           std::chrono::nanoseconds timeout);
  boost::asio::awaitable<void> dropInput();

  net::StreamSocket socket_;
  std::unique_ptr<TlsState> tls_;  // set on TLS connections only
  bool timed_out_ = false;  // the armed read or write deadline has passed
  bool more_ = false;       // the last read left bytes or the end of the stream
  bool emptied_ = false;    // see TakeEmptied
  bool eof_ = false;
  bool broken_ = false;
};

}  // namespace tolvaren::platform::http
