#include "platform/http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/http/peer_watch.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "platform/http/request_parser.h"
#include "platform/http/server.h"
#include "platform/http/sniff.h"
#include "platform/log/logger.h"
#include "platform/net/tcp_options.h"
#include "platform/net/write_now.h"
#include "platform/sync/cancel_token.h"
#include "platform/tls/peer_identity.h"
#include "platform/tls/reloading_context.h"
#include "platform/tls/tls_session.h"

// GCC 12 wrongly pairs Asio's recycling operator new of coroutine frames with
// the plain delete once it inlines nested awaitables (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvaren::platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Deferred operations are awaited without the coroutine frame that
// use_awaitable allocates per operation.
constexpr auto kTuple = asio::as_tuple(asio::deferred);

// The size of one read.
constexpr std::size_t kReadChunk = 64 << 10;
// Unparsed bytes beyond this are given back once the connection is idle.
constexpr std::size_t kKeptPending = 4 << 10;
// A body with at least this much still to come is read straight into the
// request, up to the most one read takes, instead of through the thread's
// buffer.
constexpr std::uint64_t kDirectBody = 16 << 10;
constexpr std::uint64_t kMaxDirectRead = 1 << 20;
// How long a closing connection keeps reading (and dropping) what the peer
// still sends, so that the peer reads our last reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// The calling thread's read buffer. A connection waits for its socket to be
// readable, reads into this and parses at once, keeping only what the parser
// left; so no connection holds a read buffer while it waits. It may not keep
// bytes in it across a suspension: other connections of the loop use it
// meanwhile. Never inlined, so that no coroutine caches its address.
[[gnu::noinline]] char* ThreadReadBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return buffer.get();
}

// Reported by readRequest when a bound on reading a request passed: the head
// took too long, or the connection sat idle.
const error_code kHeadTimeout = make_error_code(boost::system::errc::timed_out);
const error_code kIdleTimeout =
    make_error_code(boost::system::errc::connection_aborted);

std::string RemoteAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string out;
  if (address.is_v6()) {
    out.push_back('[');
    out.append(address.to_string());
    out.push_back(']');
  } else {
    out.append(address.to_string());
  }
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

// The body of the 400 that plain HTTP on a TLS port gets.
constexpr std::string_view kPlainHttpOnTlsText =
    "400 Bad Request: this port speaks TLS; send the request over https";
// Replies up to this size go out as one TLS record (a copy), larger ones as
// two: the head's, then the body's.
constexpr std::size_t kOneRecord = 16 << 10;

// A TLS connection's session and its peer's verified names; absent on plain
// connections, which so pay one null pointer for it.
struct TlsState {
  TlsState(tcp::socket& socket, std::shared_ptr<asio::ssl::context> context)
      : session(socket, std::move(context)) {}
  tls::TlsSession session;
  std::optional<tls::PeerIdentity> identity;
  bool shut_down = false;  // close_notify sent
};

// One connection's state; lives in the frame of Connection::Serve.
class Connection final : public PeerWatch::Owner {
 public:
  Connection(tcp::socket socket, const Handler& handler,
             const ConnectionLimits& limits)
      : socket_(std::move(socket)),
        handler_(handler),
        limits_(limits),
        watch_(*this) {}
  ~Connection() {
    // Every way out sends close_notify, which keeps the session resumable.
    shutdownTls();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Serves the connection until it closes. The handler is awaited in this
  /// coroutine's frame directly: a request that waits long (a poll) holds no
  /// other frame of the server's.
  static asio::awaitable<void> Serve(std::unique_ptr<Connection> connection);

 private:
  bool start();
  asio::awaitable<bool> startTls();
  void shutdownTls();
  asio::awaitable<error_code> readRequest(Request& req, bool& keep_alive);
  void OnDeadline() override;
  error_code feed(RequestParser& parser, std::string_view bytes);
  std::string_view readNow(error_code& ec);
  std::size_t readInto(char* data, std::size_t size, error_code& ec);
  error_code readBody(RequestParser& parser, std::uint64_t remaining,
                      std::size_t& unfilled, std::size_t& turn);
  void logFailure(const std::exception_ptr& failure) const;
  void logAbandoned() const;
  asio::awaitable<void> fail(const error_code& ec);
  void startWatch(const std::shared_ptr<sync::CancelToken>& token);
  void stopWatch();
  void watchSocket();
  void OnReadable(const error_code& ec) override;
  asio::awaitable<bool> writeReply(ResponseWriter& w, bool head, bool http10,
                                   bool& keep_alive);
  asio::awaitable<bool> writeText(std::string_view text);
  asio::awaitable<bool> writeAll(std::array<asio::const_buffer, 2> buffers);
  asio::awaitable<void> writeErrorAndClose(int status, std::string_view text);
  asio::awaitable<void> closeGracefully();
  asio::awaitable<void> dropInput();
  bool namesOtherVersion() const;
  bool peer_gone() const { return eof_ || broken_; }

  net::StreamSocket socket_;
  const Handler& handler_;
  const ConnectionLimits& limits_;
  // Bytes read but not parsed yet: a partial header, or what the peer sent
  // ahead of the request being served. Usually empty.
  std::string pending_;
  std::string remote_;
  PeerWatch watch_;
  std::unique_ptr<TlsState> tls_;             // set on TLS connections only
  std::shared_ptr<sync::CancelToken> token_;  // of the request being watched
  bool first_ = true;                         // no request has been read yet
  bool timed_out_ = false;  // the armed read or write deadline has passed
  bool more_ = false;       // the last read left bytes or the end of the stream
  // The last read found the socket empty, end of stream included, and the
  // loop has not polled since: a watch begun now needs no re-arm of the
  // poller. Cleared before a suspension and when used.
  bool emptied_ = false;
  bool eof_ = false;     // the peer has finished sending
  bool broken_ = false;  // a read failed; nothing more can be read
};

// Reported by readRequest when the request names an expectation other than
// 100-continue.
const error_code kExpectationFailed =
    make_error_code(boost::system::errc::operation_not_supported);

// Results of co_await are stored before they are tested: GCC 12 miscompiles
// a co_await inside an if or while condition.
// What a waiting request holds here is what every waiting poll holds: the
// connection is behind a pointer (a socket parameter would stay in the frame
// beside the connection's own), and the parser lives in readRequest's frame.
asio::awaitable<void> Connection::Serve(
    std::unique_ptr<Connection> connection) {
  Connection& c = *connection;
  if (!c.start()) co_return;
  if (c.limits_.tls != nullptr) {
    const bool secured = co_await c.startTls();
    if (!secured) co_return;
  }
  for (;;) {
    // Its body's share of the budget goes with it (or with wherever the
    // handler moved the body) once the reply is written.
    Request req;
    bool keep_alive = false;
    const error_code ec = co_await c.readRequest(req, keep_alive);
    c.watch_.ClearDeadline();
    c.first_ = false;
    if (ec) {
      // What was read of the body is dropped before the connection lingers.
      std::string().swap(req.body);
      req.body_share.Reset();
      co_await c.fail(ec);
      co_return;
    }
    const bool http10 = !(req.version_major == 1 && req.version_minor >= 1);
    req.remote_address = c.remote_;
    if (c.tls_ && c.tls_->identity) req.peer_identity = &*c.tls_->identity;
    req.token = sync::CancelToken::Make();
    // Taken now: the handler may move from the request.
    const bool head = req.method == "HEAD";

    ResponseWriter w;
    if (req.method == "OPTIONS" && req.raw_target == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      // The socket is watched meanwhile, so that the peer closing the
      // connection fires the request's token at once.
      c.startWatch(req.token);
      std::exception_ptr failure;
      try {
        co_await c.handler_(w, req);
        w.Finish();
      } catch (...) {
        failure = std::current_exception();
      }
      c.stopWatch();
      if (failure) {
        // A bug of ours: logged, answered, and the connection closed, since
        // what the handler left behind cannot be trusted; the server goes on.
        c.logFailure(failure);
        if (!c.broken_) {
          co_await c.writeErrorAndClose(500, "500 Internal Server Error");
        }
        co_return;
      }
    }
    if (c.broken_) co_return;
    const bool written = co_await c.writeReply(w, head, http10, keep_alive);
    if (!written) co_return;
    if (!keep_alive) {
      co_await c.closeGracefully();
      co_return;
    }
    if (c.pending_.empty() && c.pending_.capacity() > kKeptPending) {
      c.pending_.shrink_to_fit();
    }
  }
}

bool Connection::start() {
  net::SetConnectionOptions(socket_.native_handle());
  remote_ = RemoteAddress(socket_);
  // Reads are made only once the socket is readable, so they never block.
  error_code ec;
  socket_.non_blocking(true, ec);
  return !ec;
}

// Waits for the peer's first bytes holding no TLS state (a connection that
// says nothing costs what a plain one does), answers plain HTTP with a 400,
// else runs the handshake; all within the head bound from the accept. Then
// takes the peer's verified names. False when the connection is over.
asio::awaitable<bool> Connection::startTls() {
  watch_.ArmDeadline(socket_, limits_.head_timeout);
  for (;;) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (timed_out_ || ec) {
      broken_ = true;  // nothing to say to a peer that sent nothing
      co_return false;
    }
    char first = 0;
    const ssize_t n =
        ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) {
      if (first >= 'A' && first <= 'Z') {
        // A request line where a TLS record should be: the peer meant
        // https (or its proxy URL says http).
        watch_.ClearDeadline();
        if (limits_.logger != nullptr) {
          limits_.logger->Log(
              log::Level::kDebug,
              {"msg", "Plain HTTP on the TLS port", "remote", remote_},
              std::source_location::current());
        }
        co_await writeErrorAndClose(400, kPlainHttpOnTlsText);
        co_return false;
      }
      break;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      broken_ = true;
      co_return false;
    }
  }
  tls_ = std::make_unique<TlsState>(socket_, limits_.tls->Current());
  for (;;) {
    const tls::TlsSession::Step step = tls_->session.Handshake();
    if (step.want == tls::TlsSession::Want::kNothing && !step.error) break;
    if (step.error) {
      broken_ = true;  // nothing to say to a peer that did not finish
      co_return false;
    }
    auto [ec] = co_await socket_.async_wait(
        step.want == tls::TlsSession::Want::kWrite ? tcp::socket::wait_write
                                                   : tcp::socket::wait_read,
        kTuple);
    if (timed_out_ || ec) {
      broken_ = true;
      co_return false;
    }
  }
  watch_.ClearDeadline();
  tls_->identity = tls::VerifiedPeerIdentity(tls_->session.native_handle());
  // Bytes OpenSSL read with the handshake do not make the socket readable.
  more_ = tls_->session.HasPending();
  co_return true;
}

void Connection::shutdownTls() {
  if (!tls_ || tls_->shut_down || broken_) return;
  tls_->shut_down = true;
  tls_->session.Shutdown();
}

// Reads one request whole into `req`: parses what is pending, then what the
// socket brings, answering an "Expect: 100-continue" once the header is in.
asio::awaitable<error_code> Connection::readRequest(Request& req,
                                                    bool& keep_alive) {
  RequestParser parser(req, limits_.body_budget, limits_.max_body);
  // A request found whole in pending_ was read in an earlier run of the loop.
  emptied_ = false;
  // Eager: the body is parsed in the same pass as the header.
  parser.eager(true);
  bool header_seen = false;
  // The bound armed on the timer: none yet, the wait for a kept-alive
  // connection's next request, the wait for a head to complete, or none
  // again once the head is in (bodies and handlers are not bounded here).
  enum class Bound { kNone, kIdle, kHead, kDone };
  Bound bound = Bound::kNone;
  // Bytes at the end of the body made ready for the next direct read.
  std::size_t unfilled = 0;
  // Bytes read since the loop last served others.
  std::size_t turn = 0;
  for (;;) {
    error_code ec = feed(parser, {});
    if (ec) co_return ec;
    if (parser.is_header_done() && !header_seen) {
      header_seen = true;
      const bool http11 = req.version_major == 1 && req.version_minor >= 1;
      if (parser.unknown_expectation()) co_return kExpectationFailed;
      if (parser.expects_continue() && http11 && !parser.is_done()) {
        emptied_ = false;
        const bool sent = co_await writeText("HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) co_return asio::error::connection_reset;
      }
    }
    if (parser.is_done()) {
      keep_alive = parser.keep_alive();
      co_return error_code();
    }
    if (broken_) co_return asio::error::connection_reset;
    if (eof_) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : error_code(bhttp::error::partial_message);
    }
    if (!more_) {
      // A new connection's first head is bounded from the accept; a later
      // one from its first byte, after an idle wait.
      const bool started = parser.got_some() || !pending_.empty();
      if (parser.is_header_done()) {
        if (bound != Bound::kDone) {
          bound = Bound::kDone;
          watch_.ClearDeadline();
        }
      } else if (bound == Bound::kNone || (bound == Bound::kIdle && started)) {
        const bool idle = !started && !first_;
        bound = idle ? Bound::kIdle : Bound::kHead;
        watch_.ArmDeadline(socket_,
                           idle ? limits_.idle_timeout : limits_.head_timeout);
      }
      if (timed_out_) co_return started ? kHeadTimeout : kIdleTimeout;
      auto [wait_ec] = co_await socket_.AsyncWaitReadable(
          std::exchange(emptied_, false), kTuple);
      if (timed_out_) co_return started ? kHeadTimeout : kIdleTimeout;
      if (wait_ec) {
        broken_ = true;
        co_return wait_ec;
      }
      turn = 0;
    } else if (turn >= kTurnBytes) {
      // The peer keeps sending: the loop's other connections go first. (A
      // socket left with bytes to read needs no quiet wait's saving.)
      turn = 0;
      co_await asio::post(socket_.get_executor(), asio::deferred);
      if (timed_out_) {
        const bool started = parser.got_some() || !pending_.empty();
        co_return started ? kHeadTimeout : kIdleTimeout;
      }
    }
    // (A failed read sets eof_ or broken_, which the next round reports.)
    const auto remaining =
        parser.is_header_done() && !parser.chunked() && pending_.empty()
            ? parser.content_length_remaining()
            : boost::none;
    if (remaining && *remaining >= kDirectBody) {
      ec = readBody(parser, *remaining, unfilled, turn);
      if (ec) co_return ec;
      continue;
    }
    // From here to the next suspension the bytes live in this thread's
    // buffer: whatever the parser leaves is kept in pending_.
    const std::string_view bytes = readNow(ec);
    turn += bytes.size();
    if (!bytes.empty()) {
      ec = feed(parser, bytes);
      if (ec) co_return ec;
    }
  }
}

// The read deadline passed: ends the wait for the socket, which then reports
// the timeout.
void Connection::OnDeadline() {
  timed_out_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

// Feeds the pending bytes and then `bytes` to the parser, keeping in pending_
// what it does not take (a partial header, or bytes of a later request).
error_code Connection::feed(RequestParser& parser, std::string_view bytes) {
  if (!pending_.empty()) {
    pending_.append(bytes);
    bytes = pending_;
  }
  std::string_view rest = bytes;
  error_code ec;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used =
        parser.put(asio::const_buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (bytes.data() == pending_.data()) {
    pending_.erase(0, pending_.size() - rest.size());
  } else {
    pending_.assign(rest);
  }
  // Past the header, only a chunk-size line (with its extensions) or the
  // trailers can stay unparsed; neither may grow without bound.
  if (!ec && parser.is_header_done() && !parser.is_done() &&
      pending_.size() > kMaxHeaderBytes) {
    ec = bhttp::error::buffer_overflow;
  }
  return ec;
}

// Reads what the socket holds into this thread's buffer, without waiting.
// Sets eof_ or broken_ when the peer is gone.
std::string_view Connection::readNow(error_code& ec) {
  char* buffer = ThreadReadBuffer();
  return std::string_view(buffer, readInto(buffer, kReadChunk, ec));
}

std::size_t Connection::readInto(char* data, std::size_t size, error_code& ec) {
  std::size_t n = 0;
  if (tls_) {
    const tls::TlsSession::Step step = tls_->session.ReadSome({data, size});
    n = step.bytes;
    // A record cut short (or a write OpenSSL needs first) waits for more.
    ec = step.error ? step.error
         : step.want != tls::TlsSession::Want::kNothing
             ? error_code(asio::error::would_block)
             : error_code();
    more_ = !ec && (n == size || tls_->session.HasPending());
  } else {
    const net::ReadNowResult read = socket_.ReadNow(data, size, ec);
    n = read.bytes;
    more_ = read.more;
    emptied_ = read.emptied;
  }
  if (ec == asio::error::eof) {
    eof_ = true;
  } else if (ec && ec != asio::error::would_block) {
    broken_ = true;
  }
  return n;
}

// Reads body bytes straight to the end of the request's body, sparing a large
// body the copy out of the thread's buffer. Growing a string writes zeros, so
// the body is grown once for all it still expects: the part a read leaves
// unfilled stays for the next read (`unfilled` bytes at its end), where
// growing per read would zero the rest of a large body again every time.
error_code Connection::readBody(RequestParser& parser, std::uint64_t remaining,
                                std::size_t& unfilled, std::size_t& turn) {
  std::string& body = parser.request().body;
  const std::size_t had = body.size() - unfilled;
  // No more than the turn has left, so that a fast upload yields its loop
  // as often as one read through the buffer would.
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>({remaining, kMaxDirectRead,
                               kTurnBytes - std::min(turn, kTurnBytes - 1)}));
  if (unfilled < want) body.resize(had + want);
  error_code ec;
  const std::size_t n = readInto(body.data() + had, want, ec);
  turn += n;
  // Only a direct read may follow with the tail in place; any other read
  // appends to the body.
  if (remaining - n >= kDirectBody) {
    unfilled = body.size() - had - n;
  } else {
    body.resize(had + n);
    unfilled = 0;
  }
  // The read stopped at the body's end, not the socket's: a peer seldom sends
  // more behind a body, and the wait's re-arm reports it if it did, where
  // reading on would cost a call that finds nothing. (OpenSSL may hold more,
  // which no wait on the socket would report.)
  if (!tls_ && n == remaining) more_ = false;
  if (n == 0) return {};
  parser.set_in_place(true);
  ec = feed(parser, std::string_view(body.data() + had, n));
  parser.set_in_place(false);
  return ec;
}

// Answers a request that could not be read, when it deserves an answer.
asio::awaitable<void> Connection::fail(const error_code& ec) {
  if (ec == kExpectationFailed) {
    co_await writeErrorAndClose(417, "417 Expectation Failed");
    co_return;
  }
  if (ec == kOverBudget) {
    co_await writeErrorAndClose(
        503, "503 Service Unavailable: too many request bodies in flight");
    co_return;
  }
  if (ec == kHeadTimeout) {
    co_await writeErrorAndClose(408, "408 Request Timeout");
    co_return;
  }
  if (ec == kIdleTimeout) co_return;  // closed without a word, as is usual
  if (ec.category() !=
          bhttp::make_error_code(bhttp::error::need_more).category() ||
      ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    // The peer went away (or the socket failed): nobody to answer.
    co_return;
  }
  if (ec == bhttp::error::bad_version && namesOtherVersion()) {
    co_await writeErrorAndClose(505, "505 HTTP Version Not Supported");
  } else if (ec == bhttp::error::header_limit) {
    co_await writeErrorAndClose(431, "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    co_await writeErrorAndClose(413, "http: request body too large");
  } else {
    co_await writeErrorAndClose(400, "400 Bad Request");
  }
}

// True when the unparsed request line ends in a well-formed version other
// than HTTP/1.0 or HTTP/1.1 (the parser takes only those and rejects others
// as it rejects malformed ones).
bool Connection::namesOtherVersion() const {
  std::string_view line = pending_;
  line = line.substr(0, line.find("\r\n"));
  if (line.size() < 9) return false;
  const std::string_view v = line.substr(line.size() - 9);
  return v.starts_with(" HTTP/") && v[6] >= '0' && v[6] <= '9' && v[7] == '.' &&
         v[8] >= '0' && v[8] <= '9';
}

// Watches the socket for the request that `token` belongs to. Bytes that
// arrive meanwhile are kept for the next request.
void Connection::startWatch(const std::shared_ptr<sync::CancelToken>& token) {
  token_ = token;  // kept if the handler moves the request's away
  if (peer_gone()) token_->Cancel();
  watch_.Begin();
  watchSocket();
}

void Connection::stopWatch() {
  watch_.End();
  token_.reset();
}

// Waits for the socket on behalf of the request being watched, unless
// nothing more can or may be read.
void Connection::watchSocket() {
  if (peer_gone() || pending_.size() >= kMaxReadAhead) return;
  watch_.Wait(socket_, std::exchange(emptied_, false));
}

// The watched socket became readable while a handler runs: reads ahead (or
// finds the peer gone and fires the token), then watches on.
void Connection::OnReadable(const error_code& ec) {
  if (ec) {
    broken_ = true;
  } else {
    error_code read_ec;
    const std::string_view bytes = readNow(read_ec);
    pending_.append(bytes);
  }
  if (peer_gone()) {
    token_->Cancel();
    return;
  }
  watchSocket();
}

// Writes the handler's reply with the server's own framing, in one write.
asio::awaitable<bool> Connection::writeReply(ResponseWriter& w, bool head,
                                             bool http10, bool& keep_alive) {
  if (w.status() == 0) w.WriteHeader(200);
  const int status = w.status();
  if (status < 100 || status > 999) {
    co_return false;  // no such reply can be sent
  }

  const std::string_view body = w.body();
  // The head is built per reply: no connection keeps one while it waits.
  std::string out;
  const ReplyFraming framing = AppendReplyHead(out, status, w.sent_headers(),
                                               body, head, http10, keep_alive);
  keep_alive = framing.keep_alive;
  const bool send_body = framing.send_body;
  const bool written =
      co_await writeAll({asio::buffer(out), send_body ? asio::buffer(body)
                                                      : asio::const_buffer()});
  co_return written;
}

asio::awaitable<bool> Connection::writeText(std::string_view text) {
  const bool written =
      co_await writeAll({asio::buffer(text), asio::const_buffer()});
  co_return written;
}

// Writes both buffers whole: at once as far as the socket takes them, the rest
// as room comes. A peer that takes nothing for the write timeout loses the
// reply and its connection (false).
asio::awaitable<bool> Connection::writeAll(
    std::array<asio::const_buffer, 2> buffers) {
  // Armed only when the socket is full, and again whenever bytes went out.
  bool armed = false;
  if (tls_) {
    const std::size_t total = buffers[0].size() + buffers[1].size();
    std::string joined;
    if (buffers[1].size() != 0 && total <= kOneRecord) {
      joined.reserve(total);
      for (const asio::const_buffer& b : buffers) {
        joined.append(static_cast<const char*>(b.data()), b.size());
      }
      buffers = {asio::buffer(joined), asio::const_buffer()};
    }
    for (const asio::const_buffer& b : buffers) {
      std::string_view rest(static_cast<const char*>(b.data()), b.size());
      while (!rest.empty()) {
        const tls::TlsSession::Step step = tls_->session.WriteSome(rest);
        if (step.error) {
          broken_ = true;
          co_return false;
        }
        rest.remove_prefix(step.bytes);
        if (step.want == tls::TlsSession::Want::kNothing) continue;
        if (step.bytes != 0 || !armed) {
          watch_.ArmDeadline(socket_, limits_.write_timeout);
          armed = true;
        }
        auto [ec] = co_await socket_.async_wait(
            step.want == tls::TlsSession::Want::kWrite ? tcp::socket::wait_write
                                                       : tcp::socket::wait_read,
            kTuple);
        if (timed_out_) {
          logAbandoned();
          broken_ = true;  // no close_notify for a peer that does not read
          co_return false;
        }
        if (ec) {
          broken_ = true;
          co_return false;
        }
      }
    }
    if (armed) watch_.ClearDeadline();
    co_return true;
  }
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  error_code ec;
  for (;;) {
    const std::size_t before = asio::buffer_size(rest);
    if (!net::WriteNow(socket_, rest, ec)) co_return false;
    const std::size_t left = asio::buffer_size(rest);
    if (left == 0) break;
    if (left != before || !armed) {
      watch_.ArmDeadline(socket_, limits_.write_timeout);
      armed = true;
    }
    auto [wait_ec] =
        co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    if (timed_out_) {
      logAbandoned();
      co_return false;
    }
    if (wait_ec) co_return false;
  }
  if (armed) watch_.ClearDeadline();
  co_return true;
}

// A handler threw: says what failed, and for whom.
void Connection::logFailure(const std::exception_ptr& failure) const {
  if (limits_.logger == nullptr) return;
  limits_.logger->Error({"msg", "Request handler failed", "err",
                         ExceptionText(failure), "remote", remote_});
}

void Connection::logAbandoned() const {
  if (limits_.logger == nullptr) return;
  limits_.logger->Log(
      log::Level::kDebug,
      {"msg", "Reply abandoned: the peer stopped reading", "remote", remote_},
      std::source_location::current());
}

asio::awaitable<void> Connection::writeErrorAndClose(int status,
                                                     std::string_view text) {
  const std::string reply = ErrorReply(status, text);
  const bool written = co_await writeText(reply);
  if (written) co_await closeGracefully();
}

// Half-closes, then reads and drops what the peer still sends (for a bounded
// time) before closing, so that unread request bytes do not make the kernel
// reset the connection before the peer has read the last reply.
asio::awaitable<void> Connection::closeGracefully() {
  shutdownTls();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && !peer_gone()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, kLingerTime);
    using namespace asio::experimental::awaitable_operators;
    co_await (dropInput() ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  socket_.close(ec);
}

// Reads and discards until the peer stops sending or the wait is cancelled.
asio::awaitable<void> Connection::dropInput() {
  for (;;) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    readNow(ec);
    if (peer_gone()) co_return;
  }
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket,
                                      const Handler& handler,
                                      const ConnectionLimits& limits) {
  return Connection::Serve(
      std::make_unique<Connection>(std::move(socket), handler, limits));
}

}  // namespace tolvaren::platform::http
