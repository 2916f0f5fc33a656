#include "platform/http/body_budget.h"

#include <utility>

namespace tolvaren::platform::http {

BodyBudget::BodyBudget(std::uint64_t limit, std::function<void()> on_refusal)
    : limit_(limit), on_refusal_(std::move(on_refusal)) {}

bool BodyBudget::TryTake(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow in used + n: with limit 100 and 90 used, 11 is refused.
    if (n > limit_ - used) {
      if (on_refusal_) on_refusal_();
      return false;
    }
  } while (
      !used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::Fits(std::uint64_t n) {
  if (n <= limit_ - used_.load(std::memory_order_relaxed)) return true;
  if (on_refusal_) on_refusal_();
  return false;
}

void BodyBudget::Give(std::uint64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
}

bool BodyBudget::Share::Take(BodyBudget& budget, std::uint64_t n) {
  if (!budget.TryTake(n)) return false;
  budget_ = &budget;
  bytes_ += n;
  return true;
}

}  // namespace tolvaren::platform::http
