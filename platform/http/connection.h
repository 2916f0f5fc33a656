#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "platform/http/body_budget.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"

namespace tolvaren::platform::tls {
class ReloadingContext;
}
namespace tolvaren::platform::log {
class Logger;
}

namespace tolvaren::platform::http {

/// While a handler runs, bytes of later requests are read ahead up to this.
inline constexpr std::size_t kMaxReadAhead = 1 << 20;

/// A connection that keeps delivering bytes gives its loop up after reading
/// this much, so that the loop's other connections are served between its
/// reads.
inline constexpr std::size_t kTurnBytes = 256 << 10;

/// What a connection may cost the server: time bounds on reading a request
/// head and on writing a reply, and the budget that bodies are taken from. A
/// zero duration means no bound. Waiting polls and scrapes are not bounded
/// here: a request whose head has been read is no longer idle.
struct ConnectionLimits {
  /// From a request's first byte (a new connection's first request: from the
  /// accept) until its head is complete; past it the peer gets 408.
  std::chrono::nanoseconds head_timeout = std::chrono::minutes(1);
  /// A kept-alive connection waiting for its next request is closed after
  /// this.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(75);
  /// A reply that makes no write progress for this long (its peer does not
  /// read) is abandoned and its connection closed, giving back what the
  /// reply held.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  /// Bodies are taken from it when set; one over it gets 503.
  BodyBudget* body_budget = nullptr;
  /// The largest request body; a larger one gets 413.
  std::uint64_t max_body = kMaxBodyBytes;
  /// When set, says of a request whose body is large or chunked whether its
  /// handler reads the body as it arrives (Request::body_stream) rather than
  /// after the server has read it whole. Such a body costs the budget
  /// nothing, and its request is not watched while its handler runs.
  std::function<bool(const Request&)> stream_body = nullptr;
  /// A body read as it arrives that brings no byte for this long, while its
  /// handler waits for it, fails and its connection closes (0: no bound).
  /// Time its handler spends elsewhere (passing a piece on) does not count.
  std::chrono::nanoseconds streamed_body_stall = std::chrono::nanoseconds(0);
  /// When set, every connection speaks TLS with its current context: the
  /// handshake is bounded by `head_timeout`, and the verified client
  /// certificate's names go with each request.
  tls::ReloadingContext* tls = nullptr;
  /// When set: handler failures (error), abandoned replies and plain HTTP on
  /// a TLS port (debug) are logged here.
  const log::Logger* logger = nullptr;
  /// Connections open at once; one accepted beyond it is closed at once.
  /// 0: no bound (the relay's clients each hold one).
  std::size_t max_connections = 0;
};

/// Serves HTTP/1.x requests arriving on `socket` one after another, each with
/// `handler`, until the connection closes; never throws for network or
/// protocol faults. Runs on the socket's executor, an event loop that one
/// thread runs. REQUIRES: `handler` and `limits` outlive the returned
/// coroutine.
boost::asio::awaitable<void> ServeConnection(
    boost::asio::ip::tcp::socket socket, const Handler& handler,
    const ConnectionLimits& limits);

}  // namespace tolvaren::platform::http
