#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace tolvaren::platform::http {

/// The bytes of request bodies that the server may hold at once, across all
/// connections: a body whose declared length (or chunk, as its size arrives)
/// does not fit is refused before it is read; its bytes are taken as they
/// arrive, so that a peer that declares much and sends little holds little,
/// into a Share that travels with the body, and given back when the Share goes:
/// once the reply that carries the bytes is written or abandoned, wherever they
/// went (a pushed page to its scrape's reply, a scrape's body to a poll's
/// reply). Made at start-up and kept for the life of the server; safe across
/// threads.
class BodyBudget {
 public:
  /// Bytes taken from one budget, given back when the share is destroyed or
  /// reset. Moves hand the bytes on; a copy holds none (a copied request does
  /// not hold its body twice). Not safe across threads; its budget is.
  class Share {
   public:
    Share() = default;
    Share(const Share&) noexcept {}
    Share& operator=(const Share& other) noexcept {
      if (this != &other) Reset();
      return *this;
    }
    Share(Share&& other) noexcept
        : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        Reset();
        budget_ = other.budget_;
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Share() { Reset(); }

    /// Takes `n` more bytes from `budget`, or refuses (taking nothing) when
    /// that would exceed its limit. A share takes from one budget only.
    bool Take(BodyBudget& budget, std::uint64_t n);
    /// Gives the bytes back.
    void Reset() {
      if (bytes_ != 0) budget_->Give(std::exchange(bytes_, 0));
    }
    std::uint64_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  /// `on_refusal` (optional) is called for every refused take, on the
  /// refusing thread.
  explicit BodyBudget(std::uint64_t limit,
                      std::function<void()> on_refusal = {});

  /// Takes `n` bytes, or refuses (taking nothing) when that would exceed the
  /// limit.
  bool TryTake(std::uint64_t n);
  /// Whether `n` bytes would fit now, taking nothing; a refusal as TryTake's.
  bool Fits(std::uint64_t n);
  void Give(std::uint64_t n);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  const std::function<void()> on_refusal_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace tolvaren::platform::http
