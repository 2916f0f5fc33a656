#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/bounded_parser.h"

namespace tolvaren::client {

/// Bytes asked of the kernel per read: a 200 KB page takes four reads, not
/// four hundred.
inline constexpr std::size_t kReadSize = 64 * 1024;
/// The most bytes a connection holds unparsed: a head at its limit and one
/// read more. The parser bounds a head but not a chunk-size line with its
/// extensions, nor trailers: without this, a peer that never ends one grows
/// the buffer (and the rescans of it) for as long as it sends.
inline constexpr std::size_t kMaxBufferedBytes =
    protocol::kMaxHeadBytes + kReadSize;

/// TLS over a connection's TCP stream, which keeps its expiry.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

/// One HTTP/1.1 connection and its read buffer, over TLS to an https relay.
/// Used by one exchange at a time; between exchanges it rests in a
/// ConnectionPool with no operation pending and no expiry set, so any strand
/// may take it up next. Held by pointer: moving a tcp_stream allocates.
struct Connection {
  explicit Connection(boost::asio::any_io_executor executor)
      : stream(std::move(executor)), buffer(kMaxBufferedBytes) {
    buffer.reserve(kReadSize);
  }

  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  // Set for TLS: the context the connection was made with, and the TLS
  // stream over `stream` (declared last, so it goes first).
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  std::unique_ptr<TlsStream> tls;
};

/// Idle keep-alive connections, keyed by "host:port", at most `capacity` of
/// them: beyond that the one idle longest is closed. Made once by the poll
/// loop and shared by its tasks; safe across threads.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t capacity) : capacity_(capacity) {}

  /// The connection to `key` that went idle last and that its peer has not
  /// closed meanwhile, or nothing.
  std::unique_ptr<Connection> Take(std::string_view key);
  /// Keeps a connection after a complete exchange that left it open.
  void Put(std::string key, std::unique_ptr<Connection> connection);

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Connection> connection;
  };

  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first; REQUIRES: mu_ held
};

}  // namespace tolvaren::client
