#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tolvaren::platform::sync {

using Duration = std::chrono::nanoseconds;

/// A cancellation token: fires once, when its deadline passes, when it is
/// cancelled, or when its parent fires. Shared by everyone who waits on it;
/// safe to use from any thread. Callbacks run outside its lock.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  enum class Reason { kNone, kCanceled, kDeadlineExceeded };
  using Callback = std::function<void()>;
  using SubscriptionId = std::uint64_t;

  /// A token that fires only when cancelled.
  static std::shared_ptr<CancelToken> Make();
  /// A token that fires after `timeout` (at once when it is zero or less),
  /// on Cancel, or when `parent` (may be null) fires. The timer runs on `ex`.
  static std::shared_ptr<CancelToken> WithTimeout(
      const boost::asio::any_io_executor& ex,
      const std::shared_ptr<CancelToken>& parent, Duration timeout);

  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  /// Fires the token with "context canceled" (no effect once fired) and
  /// releases its timer.
  void Cancel() { Fire(Reason::kCanceled); }

  bool Done() const { return reason_.load(std::memory_order_acquire) != Reason::kNone; }
  Reason reason() const { return reason_.load(std::memory_order_acquire); }
  /// "context canceled", "context deadline exceeded", or empty while not fired.
  std::string_view Error() const;

  /// Calls `cb` once when the token fires; at once, on this thread, if it
  /// already has (then the returned id is 0). Unsubscribe stops a pending call.
  SubscriptionId Subscribe(Callback cb);
  void Unsubscribe(SubscriptionId id);

  /// Completes when the token fires. REQUIRES: the awaiting coroutine runs on
  /// a strand (or a single-threaded executor).
  boost::asio::awaitable<void> Wait();

 private:
  CancelToken() = default;
  void Fire(Reason reason);

  std::atomic<Reason> reason_{Reason::kNone};
  std::mutex mu_;
  SubscriptionId next_id_ = 1;  // REQUIRES: mu_ held
  std::vector<std::pair<SubscriptionId, Callback>> callbacks_;  // REQUIRES: mu_ held
  std::unique_ptr<boost::asio::steady_timer> timer_;            // REQUIRES: mu_ held
  std::shared_ptr<CancelToken> parent_;
  SubscriptionId parent_subscription_ = 0;
};

}  // namespace tolvaren::platform::sync
