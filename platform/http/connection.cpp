#include "platform/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/sniff.h"
#include "platform/sync/cancel_token.h"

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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most that one read adds to the buffer.
constexpr std::size_t kReadChunk = 64 << 10;
// The buffer holds at most a whole header block or the read-ahead, plus one
// read.
constexpr std::size_t kMaxBuffer =
    kMaxHeaderBytes + kMaxReadAhead + 2 * kReadChunk;
// A buffer grown beyond this by a large request is given back afterwards.
constexpr std::size_t kKeptBuffer = 64 << 10;
// How long a closing connection keeps reading (and dropping) what the peer
// still sends, so that the peer reads our last reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Parses one request straight into a Request: fields canonicalised in order,
// the body of either framing read whole.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kMaxHeaderBytes);
    body_limit(kMaxBodyBytes);
  }

  Request& request() { return req_; }
  bool expects_continue() const { return expects_continue_; }
  bool unknown_expectation() const { return unknown_expectation_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method,
                       beast::string_view target, int version,
                       error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.raw_target.assign(target.data(), target.size());
    req_.version_major = version / 10;
    req_.version_minor = version % 10;
    if (req_.raw_target == "*") {
      req_.url.path = "*";
      req_.url.escaped_path = "*";
      return;
    }
    auto url = ParseRequestTarget(req_.raw_target, req_.method == "CONNECT");
    if (!url) {
      ec = bhttp::error::bad_target;
      return;
    }
    req_.url = std::move(*url);
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field name, beast::string_view name_string,
                     beast::string_view value, error_code& ec) override {
    if (is_header_done()) return;  // chunked trailer fields are not headers
    const std::string_view v(value.data(), value.size());
    switch (name) {
      case bhttp::field::host:
        // The host travels in Request::host, not among the fields.
        if (host_fields_++ > 0) ec = bhttp::error::bad_value;
        host_header_.assign(v);
        return;
      case bhttp::field::expect:
        if (beast::iequals(value, "100-continue")) {
          expects_continue_ = true;
        } else {
          unknown_expectation_ = true;
        }
        break;
      case bhttp::field::transfer_encoding:
        transfer_encoding_ = true;
        break;
      default:
        break;
    }
    req_.headers.Add(std::string_view(name_string.data(), name_string.size()),
                     std::string(v));
  }

  void on_header_impl(error_code& ec) override {
    // A transfer coding other than a final "chunked" leaves no way to find
    // the end of the body.
    if (transfer_encoding_ && !chunked()) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    req_.body_chunked = chunked();
    req_.host = req_.url.host.empty() ? std::move(host_header_) : req_.url.host;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         error_code&) override {
    // Reserve no more than a modest amount on a peer's word alone.
    if (length) {
      req_.body.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(*length, kKeptBuffer)));
    }
  }

  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  Request req_;
  std::string host_header_;
  int host_fields_ = 0;
  bool expects_continue_ = false;
  bool unknown_expectation_ = false;
  bool transfer_encoding_ = false;
};

bool IsValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends a field value with line breaks made spaces and outer blanks
// trimmed, so no value can end the header block early.
void AppendFieldValue(std::string& out, std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool HasCloseToken(const HeaderSet::Values* values) {
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    if (bhttp::token_list{v}.exists("close")) return true;
  }
  return false;
}

void AppendDecimal(std::string& out, std::uint64_t n) {
  char digits[20];
  int i = 0;
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (i > 0) out.push_back(digits[--i]);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ");
    AppendDecimal(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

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
  AppendDecimal(out, ep.port());
  return out;
}

// The options every accepted connection gets: no Nagle delay (a reply is one
// write), and TCP keep-alive probes so that dead peers of long waits are found.
void SetSocketOptions(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds,
               sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds,
               sizeof seconds);
#endif
}

// One connection's state; lives in the frame of ServeConnection.
class Connection {
 public:
  Connection(tcp::socket socket, const Handler& handler)
      : socket_(std::move(socket)), handler_(handler), buffer_(kMaxBuffer) {}

  asio::awaitable<void> Run();

 private:
  asio::awaitable<error_code> parse(RequestParser& parser, bool header_only);
  asio::awaitable<void> fail(const error_code& ec);
  asio::awaitable<bool> runHandler(ResponseWriter& w, Request& req);
  asio::awaitable<bool> writeReply(ResponseWriter& w, bool head, bool http10,
                                   bool& keep_alive);
  asio::awaitable<bool> writeText(std::string_view text);
  asio::awaitable<void> writeErrorAndClose(int status, std::string_view text);
  asio::awaitable<void> closeGracefully();
  asio::awaitable<void> dropInput();
  bool namesOtherVersion() const;
  bool peer_gone() const { return eof_ || broken_; }

  tcp::socket socket_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  std::string head_;  // the reply head, reused across requests
  std::string remote_;
  bool eof_ = false;     // the peer has finished sending
  bool broken_ = false;  // a read failed; nothing more can be read
};

// Results of co_await are stored before they are tested: GCC 12 miscompiles
// a co_await inside an if or while condition.
asio::awaitable<void> Connection::Run() {
  SetSocketOptions(socket_);
  remote_ = RemoteAddress(socket_);
  for (;;) {
    RequestParser parser;
    error_code ec = co_await parse(parser, true);
    if (ec) {
      co_await fail(ec);
      co_return;
    }
    Request& req = parser.request();
    const bool http11 = req.version_major == 1 && req.version_minor >= 1;
    if (parser.unknown_expectation()) {
      co_await writeErrorAndClose(417, "417 Expectation Failed");
      co_return;
    }
    if (parser.expects_continue() && http11 && !parser.is_done()) {
      const bool sent = co_await writeText("HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) co_return;
    }
    ec = co_await parse(parser, false);
    if (ec) {
      co_await fail(ec);
      co_return;
    }
    req.remote_address = remote_;
    req.token = sync::CancelToken::Make();
    bool keep_alive = parser.keep_alive();
    // Taken now: the handler may move from the request.
    const bool head = req.method == "HEAD";
    const bool http10 = !http11;

    ResponseWriter w;
    if (req.method == "OPTIONS" && req.raw_target == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      const bool completed = co_await runHandler(w, req);
      if (!completed) co_return;
    }
    if (broken_) co_return;
    const bool written = co_await writeReply(w, head, http10, keep_alive);
    if (!written) co_return;
    if (!keep_alive) {
      co_await closeGracefully();
      co_return;
    }
    if (buffer_.capacity() > kKeptBuffer && buffer_.size() <= kKeptBuffer / 2) {
      buffer_.shrink_to_fit();
    }
  }
}

// Feeds buffered bytes to the parser, reading more as needed, until the
// header (or the whole request) is in.
asio::awaitable<error_code> Connection::parse(RequestParser& parser,
                                              bool header_only) {
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done())
      co_return error_code();
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && used > 0) continue;
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    if (broken_) co_return asio::error::connection_reset;
    if (eof_) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      error_code ec;
      parser.put_eof(ec);
      co_return ec ? ec : error_code(bhttp::error::partial_message);
    }
    // Full-sized reads: a pushed page arrives in a few reads, not hundreds.
    const std::size_t room =
        std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    auto [ec, n] =
        co_await socket_.async_read_some(buffer_.prepare(room), kTuple);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      broken_ = true;
      co_return ec;
    }
  }
}

// Answers a request that could not be read, when it deserves an answer.
asio::awaitable<void> Connection::fail(const error_code& ec) {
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
  const auto data = buffer_.data();
  std::string_view line(static_cast<const char*>(data.data()), data.size());
  line = line.substr(0, line.find("\r\n"));
  if (line.size() < 9) return false;
  const std::string_view v = line.substr(line.size() - 9);
  return v.starts_with(" HTTP/") && v[6] >= '0' && v[6] <= '9' && v[7] == '.' &&
         v[8] >= '0' && v[8] <= '9';
}

// Runs the handler on this strand while one read stays outstanding, so that
// the peer closing the connection fires the request's token at once. Bytes
// read meanwhile stay in the buffer for the next request. False when the
// handler failed (threw), after which the connection is dropped.
asio::awaitable<bool> Connection::runHandler(ResponseWriter& w, Request& req) {
  auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<sync::CancelToken> token = req.token;  // kept if moved
  if (peer_gone()) token->Cancel();
  // A long poll waits here: hold no read buffer while nothing is buffered.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();

  bool finished = false;
  bool failed = false;
  asio::steady_timer finished_event(ex, asio::steady_timer::time_point::max());
  auto on_finish = [&](std::exception_ptr e) {
    failed = e != nullptr;
    finished = true;
    // Ends the outstanding read; one that already completed keeps its bytes.
    error_code ignored;
    socket_.cancel(ignored);
    finished_event.cancel();
  };
  try {
    asio::co_spawn(ex, handler_(w, req), on_finish);
  } catch (...) {
    co_return false;
  }

  while (!finished) {
    if (!peer_gone() && buffer_.size() < kMaxReadAhead) {
      auto [ec, n] = co_await socket_.async_read_some(
          buffer_.prepare(beast::read_size(buffer_, kReadChunk)), kTuple);
      buffer_.commit(n);
      if (ec == asio::error::operation_aborted) continue;
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        broken_ = true;
      }
      if (peer_gone()) token->Cancel();
    } else {
      co_await finished_event.async_wait(kTuple);
    }
  }
  co_return !failed;
}

// Writes the handler's reply with the server's own framing, in one write.
asio::awaitable<bool> Connection::writeReply(ResponseWriter& w, bool head,
                                             bool http10, bool& keep_alive) {
  if (w.status() == 0) w.WriteHeader(200);
  const int status = w.status();
  if (status < 100 || status > 999) {
    co_return false;  // no such reply can be sent
  }

  const HeaderSet& fields = w.sent_headers();
  const std::string& body = w.body();
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  // After a final 1xx the peer still waits for a reply that will never come.
  if (status < 200 || HasCloseToken(fields.GetAll("Connection"))) {
    keep_alive = false;
  }

  head_.clear();
  AppendStatusLine(head_, status);
  for (const auto& [name, values] : fields) {
    if (name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Connection" || !IsValidFieldName(name)) {
      continue;
    }
    for (const std::string& value : values) {
      head_.append(name);
      head_.append(": ");
      AppendFieldValue(head_, value);
      head_.append("\r\n");
    }
  }
  if (body_allowed && !body.empty() && !fields.Has("Content-Type") &&
      fields.Get("Content-Encoding").empty()) {
    head_.append("Content-Type: ");
    head_.append(DetectContentType(body));
    head_.append("\r\n");
  }
  if (body_allowed) {
    const std::string_view declared = fields.Get("Content-Length");
    if (head && !declared.empty()) {
      head_.append("Content-Length: ");
      AppendFieldValue(head_, declared);
      head_.append("\r\n");
    } else if (!head || !body.empty()) {
      head_.append("Content-Length: ");
      AppendDecimal(head_, body.size());
      head_.append("\r\n");
    }
  }
  if (!fields.Has("Date")) {
    head_.append("Date: ");
    AppendHttpDate(head_);
    head_.append("\r\n");
  }
  if (!keep_alive) {
    head_.append("Connection: close\r\n");
  } else if (http10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");

  const bool send_body = body_allowed && !head && !body.empty();
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head_),
      send_body ? asio::buffer(body) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  co_return !ec;
}

asio::awaitable<bool> Connection::writeText(std::string_view text) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(text), kTuple);
  co_return !ec;
}

asio::awaitable<void> Connection::writeErrorAndClose(int status,
                                                     std::string_view text) {
  head_.clear();
  AppendStatusLine(head_, status);
  head_.append(
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: ");
  AppendDecimal(head_, text.size() + 1);
  head_.append("\r\nDate: ");
  AppendHttpDate(head_);
  head_.append("\r\nConnection: close\r\n\r\n");
  head_.append(text);
  head_.push_back('\n');
  const bool written = co_await writeText(head_);
  if (written) co_await closeGracefully();
}

// Half-closes, then reads and drops what the peer still sends (for a bounded
// time) before closing, so that unread request bytes do not make the kernel
// reset the connection before the peer has read the last reply.
asio::awaitable<void> Connection::closeGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && !peer_gone()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, kLingerTime);
    using namespace asio::experimental::awaitable_operators;
    co_await (dropInput() || timer.async_wait(kTuple));
  }
  socket_.close(ec);
}

// Reads and discards until the peer stops sending or the read is cancelled.
asio::awaitable<void> Connection::dropInput() {
  for (;;) {
    buffer_.clear();
    auto [ec, n] =
        co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket,
                                      const Handler& handler) {
  Connection connection(std::move(socket), handler);
  co_await connection.Run();
}

}  // namespace tolvaren::platform::http
