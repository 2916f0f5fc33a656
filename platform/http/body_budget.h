#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace tolvaren::platform::http {

/// The bytes of request bodies that the server may hold at once, across all
/// connections: each body's bytes are taken before they are read (its whole
/// declared length, or each chunk as its size arrives) and given back once its
/// handler has returned. Made at start-up and kept for the life of the server;
/// safe across threads.
class BodyBudget {
 public:
  /// `on_refusal` (optional) is called for every refused take, on the
  /// refusing thread.
  explicit BodyBudget(std::uint64_t limit,
                      std::function<void()> on_refusal = {});

  /// Takes `n` bytes, or refuses (taking nothing) when that would exceed the
  /// limit.
  bool TryTake(std::uint64_t n);
  void Give(std::uint64_t n);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  const std::function<void()> on_refusal_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace tolvaren::platform::http
