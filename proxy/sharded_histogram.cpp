/*
 * Counts observations with relaxed atomics and adds the shards up on collection. A shard is a run
 * of cells in lines_: one count per bound, one for +Inf, then the sum of the values, kept as the
 * bits of a double. Observe writes only to the calling thread's shard, while Collect reads them
 * all without holding writers back.
 */
#include "proxy/sharded_histogram.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace tolvaren {

namespace {

// Numbers threads in the order of their first observation, across all histograms. With 32 shards,
// threads 0 and 32 share shard 0.
std::size_t ThreadNumber() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number =
      next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

// The 2 stands for the +Inf count and the sum, and the 7 rounds up to whole lines: 11 bounds need
// 13 cells, so 20 / 8 gives 2 lines.
ShardedHistogram::ShardedHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      lines_per_shard_((bounds_.size() + 2 + 7) / 8),
      lines_(kShards * lines_per_shard_) {}

std::atomic<std::uint64_t>& ShardedHistogram::cell(std::size_t shard,
                                                   std::size_t i) {
  return lines_[shard * lines_per_shard_ + i / 8].cells[i % 8];
}

const std::atomic<std::uint64_t>& ShardedHistogram::cell(std::size_t shard,
                                                         std::size_t i) const {
  return lines_[shard * lines_per_shard_ + i / 8].cells[i % 8];
}

void ShardedHistogram::Observe(double value) {
  const std::size_t shard = ThreadNumber() % kShards;
  // The first bucket whose bound is not below the value; +Inf past them all.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) -
      bounds_.begin());
  // A value equal to a bound belongs to that bound's bucket: with bounds 1 and 5, the value 1 goes
  // to bucket 0, 3 to bucket 1 and 9 to bucket 2.
  cell(shard, bucket).fetch_add(1, std::memory_order_relaxed);
  // Threads sharing a shard may race here: a compare-and-swap loses nothing.
  std::atomic<std::uint64_t>& sum = cell(shard, bounds_.size() + 1);
  std::uint64_t old = sum.load(std::memory_order_relaxed);
  // A failed exchange puts the current bits into `old`, so the next try adds to the newer sum.
  while (!sum.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + value),
      std::memory_order_relaxed)) {
  }
}

std::optional<prometheus::ClientMetric::Histogram> ShardedHistogram::Collect()
    const {
  prometheus::ClientMetric::Histogram h;
  h.sample_count = 0;
  h.sample_sum = 0;
  h.bucket.resize(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    std::uint64_t count = 0;
    for (std::size_t s = 0; s < kShards; ++s) {
      count += cell(s, i).load(std::memory_order_relaxed);
    }
    h.sample_count += count;
    // Cells hold separate counts, the library wants running ones: 2, 0, 3 become 2, 2, 5.
    h.bucket[i].cumulative_count = h.sample_count;
    h.bucket[i].upper_bound = i < bounds_.size()
                                  ? bounds_[i]
                                  : std::numeric_limits<double>::infinity();
  }
  if (h.sample_count == 0) return std::nullopt;
  for (std::size_t s = 0; s < kShards; ++s) {
    h.sample_sum += std::bit_cast<double>(
        cell(s, bounds_.size() + 1).load(std::memory_order_relaxed));
  }
  return h;
}

}  // namespace tolvaren
