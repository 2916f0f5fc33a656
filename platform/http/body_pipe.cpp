#include "platform/http/body_pipe.h"

#include <boost/asio/deferred.hpp>

namespace tolvaren::platform::http {

namespace asio = boost::asio;

BodyPipe BodyPipe::Make(std::optional<std::uint64_t> length) {
  auto state = std::make_shared<detail::BodyPipeState>();
  state->length = length;
  return BodyPipe{BodyPipeWriter(state), BodyPipeReader(state)};
}

asio::awaitable<bool> BodyPipeWriter::Put(BodyPiece piece) {
  if (!state_ || piece.empty()) co_return state_ != nullptr;
  // The operation is made before it is awaited: GCC 12 mishandles a
  // temporary holding a string inside a co_await expression.
  auto offer = state_->channel->Offer(
      detail::BodyPipeState::Piece{std::move(piece), false},
      state_->reader_gone, asio::deferred);
  const bool taken = co_await std::move(offer);
  co_return taken;
}

asio::awaitable<bool> BodyPipeWriter::Finish() {
  if (!state_) co_return false;
  auto state = std::move(state_);  // nothing left to fail
  auto offer = state->channel->Offer(detail::BodyPipeState::Piece{{}, true},
                                     state->reader_gone, asio::deferred);
  const bool taken = co_await std::move(offer);
  co_return taken;
}

std::string BodyPipeWriter::TakeSpare() {
  if (!state_) return {};
  std::lock_guard lock(state_->spare_mu);
  return std::move(state_->spare);
}

void BodyPipeWriter::Fail() {
  if (!state_) return;
  state_->broken.store(true, std::memory_order_release);
  state_->stop->Cancel();
  state_.reset();
}

void BodyPipeReader::SetDeadline(
    const asio::any_io_executor& ex,
    std::chrono::steady_clock::time_point deadline) {
  deadline_ = sync::CancelToken::WithTimeout(
      ex, nullptr,
      std::chrono::duration_cast<sync::Duration>(
          deadline - std::chrono::steady_clock::now()));
  deadline_->Subscribe([stop = state_->stop] { stop->Cancel(); });
}

asio::awaitable<Result<std::optional<BodyPiece>>> BodyPipeReader::Take() {
  using Out = Result<std::optional<BodyPiece>>;
  if (done_ || !state_) co_return Out(platform::Error{"body already ended"});
  auto piece = co_await state_->channel->Take(state_->stop, asio::deferred);
  if (!piece) {
    done_ = true;
    const bool broken = state_->broken.load(std::memory_order_acquire);
    co_return Out(
        Error{broken ? "the body broke off" : "context deadline exceeded"});
  }
  if (piece->end) {
    done_ = true;
    co_return Out(std::optional<BodyPiece>());
  }
  co_return Out(std::optional<BodyPiece>(std::move(piece->bytes)));
}

void BodyPipeReader::GiveBack(std::string storage) {
  if (!state_) return;
  std::lock_guard lock(state_->spare_mu);
  state_->spare = std::move(storage);
}

void BodyPipeReader::Abandon() {
  if (!state_) return;
  if (!done_) state_->reader_gone->Cancel();
  if (deadline_) deadline_->Cancel();
  state_.reset();
}

}  // namespace tolvaren::platform::http
