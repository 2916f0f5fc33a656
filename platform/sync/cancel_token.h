#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/small_mutex.h"

namespace tolvaren::platform::sync {

using Duration = std::chrono::nanoseconds;

/// A cancellation token: fires once, when its deadline passes, when it is
/// cancelled, or when its parent fires. Shared by everyone who waits on it
/// (always owned by a shared_ptr); safe to use from any thread. Callbacks run
/// outside its lock. A token with a timer must die before its io_context.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  enum class Reason { kNone, kCanceled, kDeadlineExceeded };
  using Callback = std::function<void()>;
  using SubscriptionId = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  /// A token that fires when cancelled or when `parent` (may be null) fires.
  static std::shared_ptr<CancelToken> Make(
      const std::shared_ptr<CancelToken>& parent = nullptr);
  /// A token that fires after `timeout` (at once when it is zero or less),
  /// on Cancel, or when `parent` (may be null) fires. The timer runs on `ex`;
  /// none is started when the parent's deadline comes first.
  static std::shared_ptr<CancelToken> WithTimeout(
      const boost::asio::any_io_executor& ex,
      const std::shared_ptr<CancelToken>& parent, Duration timeout);

  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  /// Fires the token with "context canceled" (no effect once fired) and
  /// releases its timer and its hold on the parent.
  void Cancel() { Fire(Reason::kCanceled); }

  bool Done() const {
    return reason_.load(std::memory_order_acquire) != Reason::kNone;
  }
  Reason reason() const { return reason_.load(std::memory_order_acquire); }
  /// "context canceled", "context deadline exceeded", or empty while not fired.
  std::string_view Error() const;
  /// The earliest deadline of this token and its ancestors, if any has one.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  /// Calls `cb` once when the token fires; at once, on this thread, if it
  /// already has (then the returned id is 0). `cb` must not block.
  SubscriptionId Subscribe(Callback cb);
  /// Drops a pending callback. True if it was dropped before it ran; false if
  /// it has run, is running on another thread, or `id` is unknown or 0.
  bool Unsubscribe(SubscriptionId id);

  /// Completes when the token fires. Any executor will do.
  boost::asio::awaitable<void> Wait();

 private:
  // Lets Make and WithTimeout allocate the token and its control block at once
  // while nobody else can construct one.
  struct Key {};

 public:
  explicit CancelToken(Key) {}

 private:
  static std::shared_ptr<CancelToken> New() {
    return std::make_shared<CancelToken>(Key{});
  }
  void Fire(Reason reason);
  void Link(const std::shared_ptr<CancelToken>& parent);

  std::atomic<Reason> reason_{Reason::kNone};
  SmallMutex mu_;
  std::optional<TimePoint> deadline_;  // set before the token is shared
  SubscriptionId next_id_ = 1;         // guarded by mu_
  std::vector<std::pair<SubscriptionId, Callback>>
      callbacks_;                                     // guarded by mu_
  std::unique_ptr<boost::asio::steady_timer> timer_;  // guarded by mu_
  std::shared_ptr<CancelToken> parent_;               // guarded by mu_
  SubscriptionId parent_subscription_ = 0;            // guarded by mu_
};

}  // namespace tolvaren::platform::sync
