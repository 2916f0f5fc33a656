/*
 * Runs the server side of TLS over a non-blocking descriptor. Each step makes one OpenSSL call,
 * and Finish turns its outcome into bytes moved, a readiness to wait for, or an error. The two
 * coroutines repeat a step until it is done, sleeping on the socket when it asks for readiness.
 * Steps empty the error queue and zero errno beforehand, because Finish reads both to explain a
 * failure and would mistake leftovers for this connection's own.
 */
#include "platform/tls/tls_session.h"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace tolvaren::platform::tls {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::socket::wait_type WaitFor(TlsSession::Want want) {
  return want == TlsSession::Want::kWrite ? tcp::socket::wait_write
                                          : tcp::socket::wait_read;
}

}  // namespace

TlsSession::TlsSession(tcp::socket& socket,
                       std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), ssl_(SSL_new(context_->native_handle())) {
  error_code ignored;
  // OpenSSL uses the descriptor directly, so it must be non-blocking itself; otherwise a step
  // would stall the thread instead of returning a want.
  socket.native_non_blocking(true, ignored);
  if (ssl_ == nullptr) return;
  SSL_set_fd(ssl_, socket.native_handle());
  SSL_set_accept_state(ssl_);
  // A write may end part way, and its retry may come from a moved buffer.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole reads instead of a record header and then its body: one system
  // call per read instead of two. What is read past a record stays in
  // OpenSSL's buffer, which HasPending() reports.
  SSL_set_read_ahead(ssl_, 1);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Step TlsSession::Finish(int ok, std::size_t n) {
  Step step;
  if (ok == 1) {
    step.bytes = n;
    return step;
  }
  const int code = SSL_get_error(ssl_, ok);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      step.want = Want::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      step.want = Want::kWrite;
      break;
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, which BuildServerContext sets, a close without
    // close_notify lands here too.
    case SSL_ERROR_ZERO_RETURN:
      step.error = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      step.error = errno != 0
                       ? error_code(errno, boost::system::system_category())
                       : error_code(asio::error::eof);
      break;
    default: {
      const unsigned long e = ERR_peek_last_error();
      step.error = e != 0 ? error_code(static_cast<int>(e),
                                       asio::error::get_ssl_category())
                          : error_code(asio::error::connection_reset);
    }
  }
  ERR_clear_error();
  return step;
}

TlsSession::Step TlsSession::Handshake() {
  if (ssl_ == nullptr) return {0, Want::kNothing, asio::error::no_memory};
  ERR_clear_error();
  errno = 0;
  return Finish(SSL_do_handshake(ssl_), 0);
}

TlsSession::Step TlsSession::ReadSome(std::span<char> into) {
  if (ssl_ == nullptr) return {0, Want::kNothing, asio::error::no_memory};
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  // The count is read only after the call has set it.
  const int ok = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  return Finish(ok, n);
}

// After a want, the next call must offer the same bytes again, because OpenSSL may already hold
// them as an encrypted record; only their address may change.
TlsSession::Step TlsSession::WriteSome(std::string_view bytes) {
  if (ssl_ == nullptr) return {0, Want::kNothing, asio::error::no_memory};
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int ok = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  return Finish(ok, n);
}

void TlsSession::Shutdown() {
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

// SSL_has_pending also counts read-ahead bytes not yet decrypted, so true does not promise that
// ReadSome yields data: the record may be incomplete.
bool TlsSession::HasPending() const {
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

asio::awaitable<error_code> ServerHandshake(
    tcp::socket& socket, TlsSession& tls,
    std::chrono::steady_clock::duration limit) {
  // The timer's handler may run after this frame is gone (when aborted), so
  // what it touches is shared; it touches the socket only when it fired.
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([fired, &socket](const error_code& ec) {
    if (ec) return;
    *fired = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  for (;;) {
    const TlsSession::Step step = tls.Handshake();
    if (step.want == TlsSession::Want::kNothing) co_return step.error;
    // Cancelling ends only a wait already under way, so a timer that fired before this point must
    // be noticed here, or the next wait would have no limit.
    if (*fired) co_return asio::error::timed_out;
    auto [ec] = co_await socket.async_wait(WaitFor(step.want), kTuple);
    // Tested before `ec`, as the cancelled wait reports operation_aborted, which would hide the
    // timeout.
    if (*fired) co_return asio::error::timed_out;
    if (ec) co_return ec;
  }
}

// The memory behind `bytes` must stay valid until the coroutine ends. Taken bytes are cut from the
// front: if a step takes 16384 of 40000, the next offers the remaining 23616. After an error, part
// may already have been sent.
asio::awaitable<error_code> WriteAll(tcp::socket& socket, TlsSession& tls,
                                     std::string_view bytes) {
  while (!bytes.empty()) {
    const TlsSession::Step step = tls.WriteSome(bytes);
    if (step.error) co_return step.error;
    bytes.remove_prefix(step.bytes);
    if (step.want != TlsSession::Want::kNothing) {
      auto [ec] = co_await socket.async_wait(WaitFor(step.want), kTuple);
      if (ec) co_return ec;
    }
  }
  co_return error_code();
}

}  // namespace tolvaren::platform::tls
