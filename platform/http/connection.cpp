#include "platform/http/connection.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/connection_stream.h"
#include "platform/http/peer_watch.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "platform/http/request_parser.h"
#include "platform/http/request_reader.h"
#include "platform/http/sniff.h"
#include "platform/log/logger.h"
#include "platform/sync/cancel_token.h"
#include "platform/tls/reloading_context.h"

// GCC 12 wrongly pairs Asio's recycling operator new of coroutine frames with
// the plain delete once it inlines nested awaitables (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvaren::platform::http {

namespace {

// Appends `n` in lower-case hexadecimal: a chunk's size line.
void AppendHex(std::string& out, std::size_t n) {
  char digits[16];
  int i = 0;
  do {
    digits[i++] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  while (i > 0) out.push_back(digits[--i]);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Unparsed bytes beyond this are given back once the connection is idle.
constexpr std::size_t kKeptPending = 4 << 10;
// The body of the 400 that plain HTTP on a TLS port gets.
constexpr std::string_view kPlainHttpOnTlsText =
    "400 Bad Request: this port speaks TLS; send the request over https";

// One connection's state; lives in the frame of Connection::Serve.
class Connection final : public PeerWatch::Owner {
 public:
  Connection(tcp::socket socket, const Handler& handler,
             const ConnectionLimits& limits)
      : stream_(std::move(socket)),
        handler_(handler),
        limits_(limits),
        watch_(*this) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Serves the connection until it closes. The handler is awaited in this
  /// coroutine's frame directly: a request that waits long (a poll) holds no
  /// other frame of the server's.
  static asio::awaitable<void> Serve(std::unique_ptr<Connection> connection);

 private:
  bool start();
  asio::awaitable<bool> startTls();
  asio::awaitable<error_code> readRequest(
      Request& req, bool& keep_alive, std::unique_ptr<StreamedBody>& streamed);
  void OnDeadline() override;
  void logFailure(const std::exception_ptr& failure) const;
  void logAbandoned() const;
  asio::awaitable<void> fail(const error_code& ec);
  void startWatch(const std::shared_ptr<sync::CancelToken>& token);
  void stopWatch();
  void watchSocket();
  void OnReadable(const error_code& ec) override;
  asio::awaitable<bool> writeReply(ResponseWriter& w, bool head, bool http10,
                                   bool& keep_alive);
  asio::awaitable<bool> writeStreamedReply(ResponseWriter& w, bool head,
                                           bool http10, bool& keep_alive);
  asio::awaitable<bool> writeAll(std::array<asio::const_buffer, 2> buffers);
  asio::awaitable<bool> writeAll(std::span<const asio::const_buffer> buffers);
  // Whether a write went out whole; an abandoned one is logged.
  bool wrote(ConnectionStream::Written written) const;
  asio::awaitable<void> writeErrorAndClose(int status, std::string_view text);

  // Its flags leave room at its end that first_ takes: every waiting poll
  // holds a Connection.
  [[no_unique_address]] ConnectionStream stream_;
  bool first_ = true;  // no request has been read yet
  const Handler& handler_;
  const ConnectionLimits& limits_;
  // Bytes read but not parsed yet: a partial header, or what the peer sent
  // ahead of the request being served. Usually empty.
  std::string pending_;
  std::string remote_;
  PeerWatch watch_;
  std::shared_ptr<sync::CancelToken> token_;  // of the request being watched
};

// Results of co_await are stored before they are tested: GCC 12 miscompiles
// a co_await inside an if or while condition.
// What a waiting request holds here is what every waiting poll holds: the
// connection is behind a pointer (a socket parameter would stay in the frame
// beside the connection's own), and the parser lives in ReadRequest's frame.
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
    // Set when the handler reads the body as it arrives.
    std::unique_ptr<StreamedBody> streamed;
    const error_code ec = co_await c.readRequest(req, keep_alive, streamed);
    c.watch_.ClearDeadline();
    c.first_ = false;
    if (ec) {
      if (ec == kContinueAbandoned) c.logAbandoned();
      // What was read of the body is dropped before the connection lingers.
      std::string().swap(req.body);
      req.body_share.Reset();
      co_await c.fail(ec);
      co_return;
    }
    const bool http10 = !(req.version_major == 1 && req.version_minor >= 1);
    req.remote_address = c.remote_;
    req.peer_identity = c.stream_.identity();
    req.token = sync::CancelToken::Make();
    req.body_stream = streamed.get();
    // Taken now: the handler may move from the request.
    const bool head = req.method == "HEAD";

    ResponseWriter w;
    if (req.method == "OPTIONS" && req.raw_target == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      // The socket is watched meanwhile, so that the peer closing the
      // connection fires the request's token at once; a body the handler
      // reads is the handler's to watch.
      if (!streamed) c.startWatch(req.token);
      std::exception_ptr failure;
      try {
        co_await c.handler_(w, req);
        w.Finish();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!streamed) c.stopWatch();
      if (failure) {
        // A bug of ours: logged, answered, and the connection closed, since
        // what the handler left behind cannot be trusted; the server goes on.
        c.logFailure(failure);
        if (!c.stream_.broken()) {
          co_await c.writeErrorAndClose(500, "500 Internal Server Error");
        }
        co_return;
      }
    }
    if (streamed) {
      // A body left unread ends the connection with this reply.
      keep_alive = streamed->complete() && streamed->keep_alive();
      streamed.reset();
    }
    if (c.stream_.broken()) co_return;
    const bool written =
        w.streamed_body() != nullptr
            ? co_await c.writeStreamedReply(w, head, http10, keep_alive)
            : co_await c.writeReply(w, head, http10, keep_alive);
    if (!written) co_return;
    if (!keep_alive) {
      co_await c.stream_.CloseGracefully();
      co_return;
    }
    if (c.pending_.empty() && c.pending_.capacity() > kKeptPending) {
      c.pending_.shrink_to_fit();
    }
  }
}

bool Connection::start() {
  remote_ = stream_.RemoteAddress();
  return stream_.Start();
}

// Answers plain HTTP on a TLS port with a 400, else secures the connection;
// false when the connection is over.
asio::awaitable<bool> Connection::startTls() {
  const ConnectionStream::TlsStart started = co_await stream_.StartTls(
      limits_.tls->Current(), watch_, limits_.head_timeout);
  if (started == ConnectionStream::TlsStart::kPlainHttp) {
    if (limits_.logger != nullptr) {
      limits_.logger->Log(
          log::Level::kDebug,
          {"msg", "Plain HTTP on the TLS port", "remote", remote_},
          std::source_location::current());
    }
    co_await writeErrorAndClose(400, kPlainHttpOnTlsText);
  }
  co_return started == ConnectionStream::TlsStart::kSecured;
}

// Not a coroutine: the reader's frame is the only one while a request is read,
// and the source it is given is copied into that frame.
asio::awaitable<error_code> Connection::readRequest(
    Request& req, bool& keep_alive, std::unique_ptr<StreamedBody>& streamed) {
  return ReadRequest({stream_, watch_, pending_, limits_, first_}, req,
                     keep_alive, streamed);
}

// The read deadline passed: ends the wait for the socket, which then reports
// the timeout.
void Connection::OnDeadline() { stream_.TimeOut(); }

// Answers a request that could not be read, when it deserves an answer.
asio::awaitable<void> Connection::fail(const error_code& ec) {
  const std::optional<OwnReply> reply = UnreadableRequestReply(ec, pending_);
  if (reply) co_await writeErrorAndClose(reply->status, reply->text);
}

// Watches the socket for the request that `token` belongs to. Bytes that
// arrive meanwhile are kept for the next request.
void Connection::startWatch(const std::shared_ptr<sync::CancelToken>& token) {
  token_ = token;  // kept if the handler moves the request's away
  if (stream_.peer_gone()) token_->Cancel();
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
  if (stream_.peer_gone() || pending_.size() >= kMaxReadAhead) return;
  watch_.Wait(stream_.socket(), stream_.TakeEmptied());
}

// The watched socket became readable while a handler runs: reads ahead (or
// finds the peer gone and fires the token), then watches on.
void Connection::OnReadable(const error_code& ec) {
  if (ec) {
    stream_.set_broken();
  } else {
    error_code read_ec;
    const std::string_view bytes = stream_.ReadNow(read_ec);
    pending_.append(bytes);
  }
  if (stream_.peer_gone()) {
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

// Writes a reply whose body comes from a pipe as it arrives: the head once the
// first bytes are in (to sniff a type from), then each piece as the pipe
// hands it over, chunked when no length was declared. A body that breaks off,
// or one whose declared length it does not meet, ends the connection, since
// no reply can say so any more.
asio::awaitable<bool> Connection::writeStreamedReply(ResponseWriter& w,
                                                     bool head, bool http10,
                                                     bool& keep_alive) {
  const int status = w.status();
  if (status < 100 || status > 999) co_return false;
  BodyPipeReader& body = *w.streamed_body();
  BodyPiece piece(std::string(w.body()));
  bool ended = false;
  if (piece.bytes.size() < kSniffLen) {
    auto first = co_await body.Take();
    if (!first) co_return false;
    if (*first) {
      piece.bytes.append(std::move(**first).Gather());
    } else {
      ended = true;
    }
  }
  std::string out;
  const ReplyFraming framing =
      AppendStreamedReplyHead(out, status, w.sent_headers(), piece.bytes,
                              body.length(), head, http10, keep_alive);
  keep_alive = framing.keep_alive;
  if (!framing.send_body) {
    body.Abandon();
    const bool written = co_await writeAll({asio::buffer(out), {}});
    co_return written;
  }
  const std::optional<std::uint64_t> length = body.length();
  std::uint64_t sent = 0;
  std::vector<asio::const_buffer> spans;
  for (;;) {
    const std::size_t size = piece.size();
    if (size != 0) {
      if (framing.chunked) {
        if (sent != 0) out.append("\r\n");
        AppendHex(out, size);
        out.append("\r\n");
      }
      sent += size;
      if (length && sent > *length) co_return false;
      // The chunk's head and the body where it was read, in one call.
      spans.assign({asio::buffer(out)});
      if (piece.spans.empty()) spans.push_back(asio::buffer(piece.bytes));
      for (const BodyPiece::Span& s : piece.spans) {
        spans.push_back(asio::buffer(piece.span(s)));
      }
      const bool written = co_await writeAll(spans);
      // A piece read in place: its storage reads the writer's next one.
      if (!piece.spans.empty()) body.GiveBack(std::move(piece.bytes));
      if (!written) co_return false;
      out.clear();
    }
    if (ended) break;
    auto next = co_await body.Take();
    if (!next) co_return false;
    if (!*next) {
      ended = true;
      piece = BodyPiece();
    } else {
      piece = std::move(**next);
    }
  }
  if (length && sent != *length) co_return false;
  if (framing.chunked) {
    out.append(sent != 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n");
  }
  if (!out.empty()) {
    const bool written = co_await writeAll({asio::buffer(out), {}});
    if (!written) co_return false;
  }
  // An HTTP/1.0 body without a length ends with the connection.
  co_return true;
}

// Writes both buffers whole; false when the connection is over.
asio::awaitable<bool> Connection::writeAll(
    std::array<asio::const_buffer, 2> buffers) {
  co_return wrote(
      co_await stream_.WriteAll(buffers, watch_, limits_.write_timeout));
}

asio::awaitable<bool> Connection::writeAll(
    std::span<const asio::const_buffer> buffers) {
  co_return wrote(
      co_await stream_.WriteBuffers(buffers, watch_, limits_.write_timeout));
}

bool Connection::wrote(ConnectionStream::Written written) const {
  if (written == ConnectionStream::Written::kAbandoned) logAbandoned();
  return written == ConnectionStream::Written::kAll;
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
  const bool written =
      co_await writeAll({asio::buffer(reply), asio::const_buffer()});
  if (written) co_await stream_.CloseGracefully();
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket,
                                      const Handler& handler,
                                      const ConnectionLimits& limits) {
  return Connection::Serve(
      std::make_unique<Connection>(std::move(socket), handler, limits));
}

}  // namespace tolvaren::platform::http
