#pragma once

#include <atomic>
#include <cstdint>

namespace tolvaren::platform::sync {

/// A mutex of four bytes, for objects made per request or per client (tokens,
/// channels), where std::mutex's forty would be a large share of the object.
/// Taking a free lock is one atomic exchange, inline; a contended lock sleeps
/// in the kernel until the holder lets go. Not recursive. Usable with
/// std::lock_guard and std::unique_lock.
class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked,
                                       std::memory_order_acquire)) {
      return;
    }
    lockContended(seen);
  }

  bool try_lock() {
    std::uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kLocked,
                                          std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      state_.notify_one();
    }
  }

 private:
  enum : std::uint32_t { kFree, kLocked, kContended };

  // Marks the lock contended before each sleep, so that the holder's unlock
  // knows to wake a sleeper; whoever takes it after a sleep keeps the mark.
  void lockContended(std::uint32_t seen) {
    if (seen != kContended) {
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace tolvaren::platform::sync
