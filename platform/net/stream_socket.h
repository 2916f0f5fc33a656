#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <cstddef>
#include <utility>

// Asio's epoll reactor, which the quiet wait queues on directly; other
// backends (io_uring) wait as Asio does.
#if defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TOLVAREN_QUIET_WAIT 1
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace tolvaren::platform::net {

#ifdef TOLVAREN_QUIET_WAIT
namespace detail {

// A wait for input queued on the reactor without re-arming the poller. The
// reactor asks a new operation to run at once (its "speculative" try) unless
// others wait before it; the wait declines that one try and completes at the
// socket's next event.
template <typename Handler>
class QuietWaitOp final : public boost::asio::detail::reactor_op {
 public:
  explicit QuietWaitOp(Handler handler)
      : reactor_op(boost::system::error_code(), &QuietWaitOp::perform,
                   &QuietWaitOp::complete),
        handler_(std::move(handler)) {}

  // The operation being started on this thread: its try is the reactor's
  // first, made inside start_op.
  static inline thread_local const reactor_op* starting = nullptr;

 private:
  static status perform(reactor_op* base) {
    return base == starting ? not_done : done;
  }

  static void complete(void* owner, boost::asio::detail::operation* base,
                       const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<QuietWaitOp*>(base);
    Handler handler(std::move(op->handler_));
    const boost::system::error_code ec = op->ec_;
    delete op;
    if (owner != nullptr) handler(ec);  // null: the loop is being destroyed
  }

  Handler handler_;
};

}  // namespace detail
#endif

/// What a read that does not wait found.
struct ReadNowResult {
  std::size_t bytes = 0;
  /// Bytes or the end of the stream wait to be read: read again before
  /// waiting.
  bool more = false;
  /// The kernel holds nothing more for this socket, not even its end: the
  /// next input raises a fresh event. Known only from a socket whose
  /// listener has input hints (EnableInputHints), or from a read that would
  /// have blocked.
  bool emptied = false;
};

/// The TCP socket of a connection that one thread serves, with one more way
/// to wait for input. An ordinary wait re-arms the poller for the socket (an
/// epoll_ctl call): input may have come while nothing waited, which only the
/// poller can tell. The caller can tell it sometimes: when its last read found
/// the socket empty, end of stream included, in this same run of its event
/// loop, no poll has run since, so whatever comes next raises a fresh
/// edge-triggered event. Such a wait is queued without the call. A short read
/// alone does not tell it: an end of stream that came with the last bytes
/// raises no further event, so the kernel's count of what is left decides.
class StreamSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit StreamSocket(boost::asio::ip::tcp::socket&& socket)
      : boost::asio::ip::tcp::socket(std::move(socket)) {}

  /// Reads what the socket holds, up to `size` bytes, without waiting. Sets
  /// `ec` to would_block when there is nothing, to eof at the end of the
  /// stream, or to the socket's error.
  ReadNowResult ReadNow(void* data, std::size_t size,
                        boost::system::error_code& ec);

  /// Calls `handler(ec)` once the socket has input, an error or its end, or
  /// with operation_aborted when the socket's operations are cancelled.
  /// `emptied`: the caller's last ReadNow said so, and the event loop has
  /// not polled since; only true on a loop that one thread runs.
  template <typename Handler>
  void WaitReadable(bool emptied, Handler handler) {
    wait(wait_read, emptied, std::move(handler));
  }

  /// WaitReadable for any completion token (a coroutine's, say).
  template <typename CompletionToken>
  auto AsyncWaitReadable(bool emptied, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code)>(
        [this](auto handler, bool emptied) {
          WaitReadable(emptied, std::move(handler));
        },
        token, emptied);
  }

  /// Completes once the socket has room, an error or has been shut down, or
  /// with operation_aborted when its operations are cancelled. `full`: the
  /// caller's last write on it was cut short or would have blocked, and the
  /// event loop has not polled since. The kernel wakes the socket's waiters
  /// once room comes after such a write, which raises a fresh edge-triggered
  /// event, so the wait needs no re-arm of the poller. Only true on a loop
  /// that one thread runs.
  template <typename CompletionToken>
  auto AsyncWaitWritable(bool full, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code)>(
        [this](auto handler, bool full) {
          wait(wait_write, full, std::move(handler));
        },
        token, full);
  }

 private:
  template <typename Handler>
  void wait(wait_type type, [[maybe_unused]] bool quiet, Handler handler) {
#ifdef TOLVAREN_QUIET_WAIT
    if (quiet) {
      namespace ad = boost::asio::detail;
      if (reactor_ == nullptr) {
        reactor_ = &boost::asio::use_service<ad::reactor>(boost::asio::query(
            get_executor(), boost::asio::execution::context));
      }
      auto& impl = impl_.get_implementation();
      auto* op = new detail::QuietWaitOp<Handler>(std::move(handler));
      detail::QuietWaitOp<Handler>::starting = op;
      // A socket's first wait for room adds output to its events (one
      // epoll_ctl); later ones leave the poller alone.
      reactor_->start_op(
          type == wait_write ? ad::reactor::write_op : ad::reactor::read_op,
          impl.socket_, impl.reactor_data_, op, false, true);
      detail::QuietWaitOp<Handler>::starting = nullptr;
      return;
    }
#endif
    async_wait(type, std::move(handler));
  }

#ifdef TOLVAREN_QUIET_WAIT
  boost::asio::detail::reactor* reactor_ = nullptr;  // the loop's, once used
#endif
};

}  // namespace tolvaren::platform::net
