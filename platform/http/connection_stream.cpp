#include "platform/http/connection_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <iterator>
#include <optional>

#include "platform/net/tcp_options.h"
#include "platform/net/write_now.h"
#include "platform/text/ascii.h"
#include "platform/tls/peer_identity.h"
#include "platform/tls/tls_session.h"

// GCC 12 wrongly pairs Asio's recycling operator new of coroutine frames with
// the plain delete once it inlines nested awaitables (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvaren::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Deferred operations are awaited without the coroutine frame that
// use_awaitable allocates per operation.
constexpr auto kTuple = asio::as_tuple(asio::deferred);

// The size of one read.
constexpr std::size_t kReadChunk = 256 << 10;
// The most buffers that one write hands the kernel (Asio's limit).
constexpr std::ptrdiff_t kWriteBuffers = 64;
// Replies up to this size go out as one TLS record (a copy), larger ones as
// two: the head's, then the body's.
constexpr std::size_t kOneRecord = 16 << 10;
// How long a closing connection keeps reading (and dropping) what the peer
// still sends, so that the peer reads our last reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// The calling thread's read buffer (see ReadNow). Never inlined, so that no
// coroutine caches its address.
[[gnu::noinline]] char* ThreadReadBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return buffer.get();
}

tcp::socket::wait_type WaitFor(tls::TlsSession::Want want) {
  return want == tls::TlsSession::Want::kWrite ? tcp::socket::wait_write
                                               : tcp::socket::wait_read;
}

}  // namespace

// A TLS connection's session and its peer's verified names.
struct ConnectionStream::TlsState {
  TlsState(tcp::socket& socket, std::shared_ptr<asio::ssl::context> context)
      : session(socket, std::move(context)) {}
  tls::TlsSession session;
  std::optional<tls::PeerIdentity> identity;
  bool shut_down = false;  // close_notify sent
};

ConnectionStream::ConnectionStream(tcp::socket socket)
    : socket_(std::move(socket)) {}

ConnectionStream::~ConnectionStream() {
  // Every way out sends close_notify, which keeps the session resumable.
  shutdownTls();
}

bool ConnectionStream::Start() {
  net::SetConnectionOptions(socket_.native_handle());
  error_code ec;
  socket_.non_blocking(true, ec);
  return !ec;
}

std::string ConnectionStream::RemoteAddress() const {
  error_code ec;
  tcp::endpoint ep = socket_.remote_endpoint(ec);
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

asio::awaitable<ConnectionStream::TlsStart> ConnectionStream::StartTls(
    std::shared_ptr<asio::ssl::context> context, PeerWatch& watch,
    std::chrono::nanoseconds bound) {
  watch.ArmDeadline(socket_, bound);
  for (;;) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (timed_out_ || ec) {
      broken_ = true;  // nothing to say to a peer that sent nothing
      co_return TlsStart::kGone;
    }
    char first = 0;
    const ssize_t n =
        ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) {
      // A request line where a TLS record should be: the peer meant https
      // (or its proxy URL says http).
      if (text::IsUpperAscii(first)) {
        watch.ClearDeadline();
        co_return TlsStart::kPlainHttp;
      }
      break;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      broken_ = true;
      co_return TlsStart::kGone;
    }
  }
  tls_ = std::make_unique<TlsState>(socket_, std::move(context));
  for (;;) {
    const tls::TlsSession::Step step = tls_->session.Handshake();
    if (step.want == tls::TlsSession::Want::kNothing && !step.error) break;
    if (step.error) {
      broken_ = true;  // nothing to say to a peer that did not finish
      co_return TlsStart::kGone;
    }
    auto [ec] = co_await socket_.async_wait(WaitFor(step.want), kTuple);
    if (timed_out_ || ec) {
      broken_ = true;
      co_return TlsStart::kGone;
    }
  }
  watch.ClearDeadline();
  tls_->identity = tls::VerifiedPeerIdentity(tls_->session.native_handle());
  tls::ReleasePeerChain(tls_->session.native_handle());
  tls::UncacheUnverifiedSession(tls_->session.native_handle());
  // Bytes OpenSSL read with the handshake do not make the socket readable.
  more_ = tls_->session.HasPending();
  co_return TlsStart::kSecured;
}

const tls::PeerIdentity* ConnectionStream::identity() const {
  return tls_ && tls_->identity ? &*tls_->identity : nullptr;
}

void ConnectionStream::shutdownTls() {
  if (!tls_ || tls_->shut_down || broken_) return;
  tls_->shut_down = true;
  tls_->session.Shutdown();
}

std::size_t ConnectionStream::ReadInto(char* data, std::size_t size,
                                       error_code& ec) {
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

std::string_view ConnectionStream::ReadNow(error_code& ec) {
  return ReadNow(kReadChunk, ec);
}

std::string_view ConnectionStream::ReadNow(std::size_t size, error_code& ec) {
  char* buffer = ThreadReadBuffer();
  return std::string_view(buffer,
                          ReadInto(buffer, std::min(size, kReadChunk), ec));
}

void ConnectionStream::StopAtWanted() {
  if (!tls_) more_ = false;
}

asio::awaitable<ConnectionStream::Written> ConnectionStream::WriteAll(
    std::array<asio::const_buffer, 2> buffers, PeerWatch& watch,
    std::chrono::nanoseconds timeout) {
  return writeAll(buffers, watch, timeout);
}

asio::awaitable<ConnectionStream::Written> ConnectionStream::WriteBuffers(
    std::span<const asio::const_buffer> buffers, PeerWatch& watch,
    std::chrono::nanoseconds timeout) {
  return writeAll(buffers, watch, timeout);
}

template <typename Buffers>
asio::awaitable<ConnectionStream::Written> ConnectionStream::writeAll(
    Buffers buffers, PeerWatch& watch, std::chrono::nanoseconds timeout) {
  if (tls_) {
    const Written written = co_await writeTls(buffers, watch, timeout);
    co_return written;
  }
  // Armed only when the socket is full, and again whenever bytes went out.
  bool armed = false;
  beast::buffers_suffix<Buffers> rest(buffers);
  error_code ec;
  for (;;) {
    const std::size_t before = asio::buffer_size(rest);
    const auto parts = std::distance(rest.begin(), rest.end());
    if (!net::WriteNow(socket_, rest, ec)) co_return Written::kFailed;
    const std::size_t left = asio::buffer_size(rest);
    if (left == 0) break;
    // One write passes at most kWriteBuffers of them: a write cut short
    // there tells nothing of the socket's room. Bytes went out, so the
    // next wait restarts the timeout.
    if (left != before && parts > kWriteBuffers) {
      armed = false;
      continue;
    }
    if (left != before || !armed) {
      watch.ArmDeadline(socket_, timeout);
      armed = true;
    }
    // The write just now found the socket full, and nothing polled since.
    auto [wait_ec] = co_await socket_.AsyncWaitWritable(true, kTuple);
    if (timed_out_) co_return Written::kAbandoned;
    if (wait_ec) co_return Written::kFailed;
  }
  if (armed) watch.ClearDeadline();
  co_return Written::kAll;
}

template <typename Buffers>
asio::awaitable<ConnectionStream::Written> ConnectionStream::writeTls(
    const Buffers& buffers, PeerWatch& watch,
    std::chrono::nanoseconds timeout) {
  bool armed = false;
  std::size_t total = 0, parts = 0;
  for (const asio::const_buffer& b : buffers) {
    total += b.size();
    parts += b.size() != 0 ? 1 : 0;
  }
  std::string joined;
  if (parts > 1 && total <= kOneRecord) {
    joined.reserve(total);
    for (const asio::const_buffer& b : buffers) {
      joined.append(static_cast<const char*>(b.data()), b.size());
    }
  }
  // The joined copy, or each buffer in turn.
  auto next = std::begin(buffers);
  for (bool first = true;; first = false) {
    std::string_view rest;
    if (!joined.empty()) {
      if (!first) break;
      rest = joined;
    } else {
      if (next == std::end(buffers)) break;
      rest = std::string_view(static_cast<const char*>(next->data()),
                              next->size());
      ++next;
    }
    while (!rest.empty()) {
      const tls::TlsSession::Step step = tls_->session.WriteSome(rest);
      if (step.error) {
        broken_ = true;
        co_return Written::kFailed;
      }
      rest.remove_prefix(step.bytes);
      if (step.want == tls::TlsSession::Want::kNothing) continue;
      if (step.bytes != 0 || !armed) {
        watch.ArmDeadline(socket_, timeout);
        armed = true;
      }
      auto [ec] = co_await socket_.async_wait(WaitFor(step.want), kTuple);
      if (timed_out_) {
        broken_ = true;  // no close_notify for a peer that does not read
        co_return Written::kAbandoned;
      }
      if (ec) {
        broken_ = true;
        co_return Written::kFailed;
      }
    }
  }
  if (armed) watch.ClearDeadline();
  co_return Written::kAll;
}

asio::awaitable<void> ConnectionStream::CloseGracefully() {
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
asio::awaitable<void> ConnectionStream::dropInput() {
  for (;;) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    ReadNow(ec);
    if (peer_gone()) co_return;
  }
}

void ConnectionStream::TimeOut() {
  timed_out_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace tolvaren::platform::http
