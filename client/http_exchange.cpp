/*
 * Carries one HTTP request and its response over a pooled or new connection, plain or TLS. The
 * exchange takes an idle connection or connects (with a handshake for TLS), then one attempt
 * writes the head, streams any further body and parses the reply through the connection's own
 * buffer. The attempt's outcome decides what follows: the connection goes back to the pool, is
 * dropped, or is replaced for a single retry. One expiry on the TCP stream bounds each phase, so
 * it is reset as sending gives way to waiting and cleared before pooling.
 */
#include "client/http_exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>

#include "client/relay_tls.h"
#include "platform/net/tcp_options.h"
#include "platform/net/write_now.h"
#include "protocol/bounded_parser.h"

namespace tolvaren::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::Error;
using platform::Result;
using protocol::BoundedParser;
using protocol::kMaxFieldBytes;
using protocol::kMaxHeadBytes;

namespace {

// Awaits give back the error code in a tuple instead of throwing, so a failure must be checked
// where it is awaited.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

Error describe(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout)
    return Error{std::string(step) + ": timed out"};
  return Error{std::string(step) + ": " + ec.message()};
}

// Resolves host:port and connects to the first address that answers, within
// the stream's expiry (except for the name lookup itself).
asio::awaitable<std::optional<Error>> connect(beast::tcp_stream& stream,
                                              std::string_view host,
                                              std::string_view port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kUse);
  if (rec) co_return describe("resolve " + std::string(host), rec);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kUse);
  if (cec) co_return describe("connect", cec);
  co_return std::nullopt;
}

// How one attempt ended: the response and whether the connection may carry
// another exchange, or an error and whether the peer cannot have answered
// the request (then it may go again on a new connection).
struct Attempt {
  std::optional<StringResponse> response{};
  bool reusable = false;
  Error error{};
  bool unanswered = false;
};

// Writes the request: at once as far as the socket takes it, the rest as room
// comes, within the stream's expiry.
asio::awaitable<boost::system::error_code> send(beast::tcp_stream& stream,
                                                const Exchange& x) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(x.request);
  boost::system::error_code ec;
  if (!platform::net::WriteNow(stream.socket(), rest, ec)) co_return ec;
  // A request that fitted the socket's buffer whole is done here, without suspending.
  if (asio::buffer_size(rest) == 0) co_return boost::system::error_code();
  auto [wec, wn] = co_await asio::async_write(stream, rest, kUse);
  co_return wec;
}

// Over TLS each buffer would go out as a record (and a packet) of its own:
// a request up to this size is joined into one.
constexpr std::size_t kJoinLimit = 64 * 1024;

asio::awaitable<boost::system::error_code> send(TlsStream& stream,
                                                const Exchange& x) {
  const std::size_t total = asio::buffer_size(x.request);
  if (total > kJoinLimit) {
    auto [ec, n] = co_await asio::async_write(stream, x.request, kUse);
    co_return ec;
  }
  // Lives in the coroutine frame, since the bytes must stay valid until the write completes.
  std::string joined;
  joined.reserve(total);
  for (const asio::const_buffer& b : x.request)
    joined.append(static_cast<const char*>(b.data()), b.size());
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(joined), kUse);
  co_return ec;
}

// Writes the pieces of `x.body_source` one after another; `consumed` is set
// once a piece was taken from it (the body can then not go again).
template <typename Stream>
asio::awaitable<boost::system::error_code> sendSource(Stream& stream,
                                                      const Exchange& x,
                                                      bool& consumed) {
  for (;;) {
    const std::span<const asio::const_buffer> piece =
        co_await x.body_source->Next();
    // Set before the size check: even an empty first piece means the source has moved on and
    // cannot start over.
    consumed = true;
    // A piece of zero bytes in total ends the body. Pieces are written just as they come, so any
    // chunk framing has to be in them already.
    if (asio::buffer_size(piece) == 0) co_return boost::system::error_code();
    auto [ec, n] = co_await asio::async_write(stream, piece, kUse);
    if (ec) co_return ec;
  }
}

template <typename Stream>
asio::awaitable<Attempt> attempt(Stream& stream, Connection& connection,
                                 const Exchange& x) {
  // The stream's type picks the overload: plain TCP tries an immediate write first, TLS joins
  // small requests.
  boost::system::error_code wec = co_await send(stream, x);
  bool consumed = false;
  if (!wec && x.body_source != nullptr)
    wec = co_await sendSource(stream, x, consumed);
  if (wec) {
    // A timeout does not count as unanswered: the send deadline is a fixed point in time, so a
    // second attempt would start with it already passed.
    co_return Attempt{.error = describe("write", wec),
                      .unanswered = wec != beast::error::timeout && !consumed};
  }
  if (x.sent != nullptr) *x.sent = std::chrono::steady_clock::now();
  if (x.on_sent != nullptr && *x.on_sent) (*x.on_sent)();
  // Replaces the send deadline, which would otherwise still be running and cut off a reply that
  // may take long. It is set on the TCP stream because that one keeps the expiry under TLS too.
  if (x.reply_deadline) {
    connection.stream.expires_at(*x.reply_deadline);
  } else {
    connection.stream.expires_never();
  }
  BoundedParser<false, http::string_body> parser;
  parser.body_limit(x.body_limit);
  // A reply to HEAD may carry a Content-Length with no body after it; without this the parser
  // would wait for those bytes.
  if (x.head) parser.skip(true);
  auto& buffer = connection.buffer;
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUse);
  if (rec == http::error::body_limit) {
    co_return Attempt{.error = Error{"read: response body larger than " +
                                     std::to_string(x.body_limit) + " bytes"}};
  }
  // The read can succeed although the parser passed over an over-long field. Turning that into an
  // error keeps a response with a field missing from reaching the caller.
  if (!rec && !parser.oversized().empty()) rec = http::error::header_limit;
  if (rec) {
    // Only when no byte was parsed or buffered and no body piece was taken may the request go
    // again.
    bool nothing = !parser.got_some() && buffer.size() == 0 && !consumed;
    co_return Attempt{.error = HeadError("read", rec, parser.oversized()),
                      .unanswered = nothing && rec != beast::error::timeout};
  }
  // Bytes beyond the response would answer nothing we sent: not reusable.
  bool reusable = parser.keep_alive() && buffer.size() == 0;
  co_return Attempt{.response = parser.release(), .reusable = reusable};
}

}  // namespace

Error HeadError(std::string_view step, const boost::system::error_code& ec,
                std::string_view oversized) {
  // Checked before the code, since an over-long field arrives here as header_limit as well and
  // would be reported as a head that is too large.
  if (!oversized.empty()) {
    return Error{std::string(step) + ": field " + std::string(oversized) +
                 " is longer than " + std::to_string(kMaxFieldBytes) +
                 " bytes"};
  }
  if (ec == http::error::header_limit) {
    return Error{std::string(step) + ": head larger than " +
                 std::to_string(kMaxHeadBytes) + " bytes"};
  }
  // The parser stops an over-long head before the buffer is full, which leaves these two as what
  // can fill it.
  if (ec == http::error::buffer_overflow) {
    return Error{std::string(step) +
                 ": a chunk-size line or trailers longer than " +
                 std::to_string(kMaxHeadBytes) + " bytes"};
  }
  return describe(step, ec);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> ConnectTo(
    std::string_view host, std::string_view port, Deadline deadline) {
  auto connection =
      std::make_unique<Connection>(co_await asio::this_coro::executor);
  // Stays in force on the returned stream, so a caller that goes on using it past the deadline has
  // to set another expiry.
  connection->stream.expires_at(deadline);
  if (auto err = co_await connect(connection->stream, host, port))
    co_return *err;
  boost::system::error_code ignored;
  connection->stream.socket().set_option(asio::ip::tcp::no_delay(true),
                                         ignored);
  co_return std::move(connection);
}

asio::awaitable<Result<StringResponse>> RoundTrip(ConnectionPool& pool,
                                                  const Exchange& x) {
  std::string key = std::string(x.host) + ":" + std::string(x.port);
  std::unique_ptr<Connection> connection;
  // A request that must not be sent twice starts on a new connection, yet that connection can
  // still be pooled afterwards for others.
  if (x.idempotent) connection = pool.Take(key);
  if (connection && x.tls != nullptr && !x.tls->Current(*connection))
    connection.reset();
  // Runs at most twice. If a pooled connection turns out closed, the first pass ends unanswered
  // and the second connects anew; there `reused` is false, so a failure is returned.
  for (;;) {
    const bool reused = connection != nullptr;
    if (!reused) {
      auto executor = co_await asio::this_coro::executor;
      connection = std::make_unique<Connection>(executor);
      connection->stream.expires_at(x.send_deadline);
      auto err = co_await connect(connection->stream, x.host, x.port);
      if (err) co_return *err;
      // Every message goes out in one gather write: Nagle could only hold
      // back the tail of a large one. Connections to the relay wait long.
      if (x.probe_idle) {
        platform::net::SetConnectionOptions(
            connection->stream.socket().native_handle());
      } else {
        boost::system::error_code ignored;
        connection->stream.socket().set_option(asio::ip::tcp::no_delay(true),
                                               ignored);
      }
      if (x.tls != nullptr) {
        if (auto wrap = x.tls->Wrap(*connection)) co_return *wrap;
        // Needs the TLS stream that Wrap put on the connection, and runs under the same send
        // deadline as connecting.
        auto [hec] = co_await connection->tls->async_handshake(
            asio::ssl::stream_base::client, kUse);
        if (hec) co_return HandshakeError(*connection, hec);
        x.tls->Handshaken(*connection);
      }
    } else {
      connection->stream.expires_at(x.send_deadline);
    }
    // Not a conditional expression: GCC 12 miscompiles co_await in one.
    Attempt result;
    if (connection->tls) {
      result = co_await attempt(*connection->tls, *connection, x);
    } else {
      result = co_await attempt(connection->stream, *connection, x);
    }
    if (result.response) {
      if (result.reusable) {
        // Cleared before pooling, because an idle connection rests with no expiry and another task
        // may take it as soon as Put is done.
        connection->stream.expires_never();
        pool.Put(std::move(key), std::move(connection));
      }
      co_return std::move(*result.response);
    }
    // Closes the failed connection and also makes the next pass see none, so that it opens a new
    // one.
    connection.reset();
    if (!(reused && result.unanswered)) co_return std::move(result.error);
  }
}

// Writes the fields just as `request` holds them and adds none, so Content-Length or
// Transfer-Encoding must be set beforehand. The version is a two-digit number: 11 gives 11 / 10 =
// 1 and 11 % 10 = 1, hence "HTTP/1.1".
std::string RequestHead(const StringRequest& request) {
  std::string head;
  head.reserve(256);
  head.append(request.method_string())
      .append(" ")
      .append(request.target())
      .append(" HTTP/")
      .append(std::to_string(request.version() / 10))
      .append(".")
      .append(std::to_string(request.version() % 10))
      .append("\r\n");
  for (const auto& field : request) {
    head.append(field.name_string())
        .append(": ")
        .append(field.value())
        .append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace tolvaren::client
