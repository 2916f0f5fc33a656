/*
 * Recomputes each wait's ceiling from the count of failures, then draws the wait from the
 * ceiling's upper half.
 */
#include "client/backoff.h"

#include <algorithm>

namespace tolvaren::client {

Backoff::Backoff(Duration initial, Duration max, std::uint64_t seed)
    : initial_(initial),
      max_(std::max(initial, max)),
      random_(
          static_cast<std::minstd_rand::result_type>(seed % 2147483646 + 1)) {}

Backoff::Duration Backoff::Next() {
  Duration ceiling = initial_;
  // With initial 1 s and max 5 s, successive ceilings are 1, 2, 4 and then 5 s.
  for (int i = 0; i < failures_ && ceiling < max_; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, max_);
  if (failures_ < 64) ++failures_;
  std::uniform_int_distribution<Duration::rep> draw(ceiling.count() / 2,
                                                    ceiling.count());
  return Duration(draw(random_));
}

}  // namespace tolvaren::client
