#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/connection_pool.h"
#include "platform/error.h"

namespace tolvaren::client {

namespace http = boost::beast::http;

class RelayTls;

/// Bytes of a request body made while the request goes out, for a body that
/// is not in memory as a whole (a page streamed from a target into a push).
/// The exchange writes each piece before it asks for the next, so the source
/// holds only one piece at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The next piece, empty when the body is complete; valid until the next
  /// call.
  virtual boost::asio::awaitable<std::span<const boost::asio::const_buffer>>
  Next() = 0;
};

using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using Deadline = std::chrono::steady_clock::time_point;

/// One request and its response, over a keep-alive connection.
struct Exchange {
  std::string_view host{};
  std::string_view port{};
  /// The request's bytes, head and body pieces in order; written with one
  /// gather write, so a large body is not copied to join its head.
  std::span<const boost::asio::const_buffer> request{};
  /// When set, the rest of the body follows `request` from here. Such an
  /// exchange is tried once only after the source gave its first piece.
  BodySource* body_source = nullptr;
  /// Connecting and sending end by `send_deadline`; the response by
  /// `reply_deadline`, or whenever it comes when that is unset.
  Deadline send_deadline{};
  std::optional<Deadline> reply_deadline{};
  std::uint64_t body_limit = 0;
  bool head = false;  // it answers a HEAD request: no body follows
  /// Whether the request may be sent twice. Only such a request rides on an
  /// idle connection: an idle connection may have been closed by its peer
  /// just as the request went out, and is then retried on a new one.
  bool idempotent = true;
  /// TCP keep-alive probes on new connections, for replies that may take
  /// long to start.
  bool probe_idle = false;
  /// Set for an https relay: new connections speak TLS, as it says.
  RelayTls* tls = nullptr;
  /// When set, receives the time the request was written whole (the wait
  /// for the reply began).
  std::chrono::steady_clock::time_point* sent = nullptr;
  /// When set, called then too.
  const std::function<void()>* on_sent = nullptr;
};

/// Performs `exchange` over an idle connection from `pool` or a new one, and
/// keeps the connection in `pool` afterwards unless the response closes it.
/// A request lost on a reused connection before any byte of the response
/// arrived is sent once more, on a new connection; never after that.
boost::asio::awaitable<platform::Result<StringResponse>> RoundTrip(
    ConnectionPool& pool, const Exchange& exchange);

/// A new TCP connection to host:port, made by `deadline` (except for the
/// name lookup itself), with Nagle off.
boost::asio::awaitable<platform::Result<std::unique_ptr<Connection>>> ConnectTo(
    std::string_view host, std::string_view port, Deadline deadline);

/// Why a response head could not be read, from the parser's error code and
/// the name of an over-long field it skipped (if any).
platform::Error HeadError(std::string_view step,
                          const boost::system::error_code& ec,
                          std::string_view oversized);

/// The request line and header block of `request`, up to and including the
/// empty line; its body is written after it.
std::string RequestHead(const StringRequest& request);

}  // namespace tolvaren::client
