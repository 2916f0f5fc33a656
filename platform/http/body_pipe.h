#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/http/body_piece.h"
#include "platform/sync/cancel_token.h"
#include "platform/sync/channel.h"

namespace tolvaren::platform::http {

namespace detail {

// What a body pipe's two ends share; see BodyPipe.
struct BodyPipeState {
  struct Piece {
    BodyPiece bytes;
    bool end = false;  // the body is complete; `bytes` is empty
  };
  std::optional<std::uint64_t> length;
  std::shared_ptr<sync::Channel<Piece>> channel =
      std::make_shared<sync::Channel<Piece>>();
  // Fires when the writer gives up or the reader's deadline passes: the
  // reader's wait ends.
  std::shared_ptr<sync::CancelToken> stop = sync::CancelToken::Make();
  // Fires when the reader wants no more: the writer's wait ends.
  std::shared_ptr<sync::CancelToken> reader_gone = sync::CancelToken::Make();
  std::atomic<bool> broken{false};  // set before `stop` fires for a failure
  // A written piece's storage, given back for the writer's next piece.
  std::mutex spare_mu;
  std::string spare;  // guarded by spare_mu
};

}  // namespace detail

/// The writing end of a body pipe: held by whoever reads the body from its
/// source (a push). Destroying it before Finish fails the body. One thread at
/// a time; the other end may live on another thread.
class BodyPipeWriter {
 public:
  BodyPipeWriter() = default;
  explicit BodyPipeWriter(std::shared_ptr<detail::BodyPipeState> state)
      : state_(std::move(state)) {}
  BodyPipeWriter(BodyPipeWriter&&) = default;
  BodyPipeWriter& operator=(BodyPipeWriter&& other) noexcept {
    Fail();
    state_ = std::move(other.state_);
    return *this;
  }
  ~BodyPipeWriter() { Fail(); }

  /// Waits until the reader has taken `piece` (true), or has gone (false).
  boost::asio::awaitable<bool> Put(BodyPiece piece);
  /// The storage of a piece the reader has written, at the size it had, for
  /// the next piece; empty when there is none.
  std::string TakeSpare();
  /// Waits until the reader has learnt that the body is complete (true), or
  /// has gone (false).
  boost::asio::awaitable<bool> Finish();
  /// The body broke off: the reader's wait fails at once. No effect after
  /// Finish.
  void Fail();
  /// The reader wants no more (its reply was given up): nothing more need be
  /// put.
  bool reader_gone() const { return state_ && state_->reader_gone->Done(); }

 private:
  std::shared_ptr<detail::BodyPipeState> state_;
};

/// The reading end of a body pipe: held by the reply that writes the body
/// out. Destroying it tells the writer that no more is wanted. One thread at
/// a time; the other end may live on another thread.
class BodyPipeReader {
 public:
  BodyPipeReader() = default;
  explicit BodyPipeReader(std::shared_ptr<detail::BodyPipeState> state)
      : state_(std::move(state)) {}
  BodyPipeReader(BodyPipeReader&&) = default;
  BodyPipeReader& operator=(BodyPipeReader&& other) noexcept {
    Abandon();
    state_ = std::move(other.state_);
    return *this;
  }
  ~BodyPipeReader() { Abandon(); }

  /// The body's length, when its framing declared one.
  std::optional<std::uint64_t> length() const { return state_->length; }
  /// The body must be complete by `deadline`: a wait still pending then
  /// fails. Call once, before the first Take.
  void SetDeadline(const boost::asio::any_io_executor& ex,
                   std::chrono::steady_clock::time_point deadline);
  /// The next piece, never empty; nullopt once the body is complete; an error
  /// when the writer failed or the deadline passed.
  boost::asio::awaitable<Result<std::optional<BodyPiece>>> Take();
  /// Hands a written piece's storage back to the writer, to read its next
  /// piece into without allocating (and zeroing) a new one.
  void GiveBack(std::string storage);
  /// No more is wanted: the writer's waits end. No effect at the end.
  void Abandon();

 private:
  std::shared_ptr<detail::BodyPipeState> state_;
  std::shared_ptr<sync::CancelToken> deadline_;
  bool done_ = false;  // the end was taken, or the take failed
};

/// A body passed from the request that reads it (a push) to the reply that
/// writes it out (its scrape's), one piece at a time. The hand-over is
/// unbuffered: a piece passes only when the reader takes it, so the pipe holds
/// no bytes of its own (but the storage of one written piece, given back for
/// reuse) and each end holds at most the piece in its hands; a reader that
/// stops taking stops the writer. `length` is the body's size
/// when its framing declares one. The two ends may live on different threads.
struct BodyPipe {
  BodyPipeWriter writer;
  BodyPipeReader reader;
  static BodyPipe Make(std::optional<std::uint64_t> length);
};

}  // namespace tolvaren::platform::http
