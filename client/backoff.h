#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace tolvaren::client {

/// Capped exponential backoff with jitter for retrying the relay: each wait
/// doubles up to the cap and is drawn between half of it and all of it, so a
/// fleet of clients does not return in step. Owned by one task; not safe
/// across threads.
class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  Backoff(Duration initial, Duration max, std::uint64_t seed);

  /// The wait before the next attempt after one more failure.
  Duration Next();
  /// After a success: the next failure waits the initial time again.
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  Duration initial_;
  Duration max_;
  int failures_ = 0;
  std::minstd_rand random_;  // small: it lives in a coroutine frame
};

}  // namespace tolvaren::client
