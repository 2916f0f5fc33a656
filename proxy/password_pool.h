#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <optional>

#include "proxy/basic_credentials.h"
#include "proxy/password_checker.h"

namespace tolvaren {

/// Runs the full bcrypt check of PasswordChecker on threads of its own, so
/// that no I/O thread spends tens of milliseconds on it. At most `max_queued`
/// checks wait or run at once: past that a caller is refused at once, so that
/// a flood of wrong passwords delays other new credentials but never the
/// cached ones, and never grows memory. Made once with the relay; safe across
/// threads. `checker` must outlive it.
class PasswordPool {
 public:
  static constexpr std::size_t kThreads = 1;
  static constexpr std::size_t kMaxQueued = 64;

  explicit PasswordPool(PasswordChecker& checker,
                        std::size_t max_queued = kMaxQueued);
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  /// Whether `credentials` pass, resuming the caller on its own executor;
  /// nullopt when the queue is full. The credentials are wiped once checked.
  boost::asio::awaitable<std::optional<bool>> Check(
      BasicCredentials credentials);

 private:
  PasswordChecker& checker_;
  const std::size_t max_queued_;
  std::atomic<std::size_t> queued_{0};
  boost::asio::thread_pool threads_{kThreads};
};

}  // namespace tolvaren
