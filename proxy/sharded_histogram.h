#pragma once

#include <prometheus/client_metric.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvaren {

/// A histogram that every I/O thread observes into without a lock: the
/// counts and sums are split into shards on cache lines of their own, a
/// thread always using the same one, and added up when collected. (The
/// library's histogram takes one mutex per observation, which every thread
/// of the relay would take for every poll and push.) The count collected is
/// the sum of the buckets, so the two always agree; an observation made
/// while collecting may be in the buckets and not yet in the sum.
class ShardedHistogram {
 public:
  /// `bounds`: the buckets' upper bounds, ascending; +Inf is added.
  explicit ShardedHistogram(std::vector<double> bounds);

  void Observe(double value);

  /// The histogram as the library collects one, or nothing before the first
  /// observation (a series is made by its first use).
  std::optional<prometheus::ClientMetric::Histogram> Collect() const;

 private:
  // Enough that threads of a large host rarely share one; a thread's shard
  // is its number modulo this.
  static constexpr std::size_t kShards = 32;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> cells[8];
  };

  std::atomic<std::uint64_t>& cell(std::size_t shard, std::size_t i);
  const std::atomic<std::uint64_t>& cell(std::size_t shard,
                                         std::size_t i) const;

  const std::vector<double> bounds_;
  // Per shard: the count of each bucket (+Inf last), then the sum's bits.
  const std::size_t lines_per_shard_;
  std::vector<Line> lines_;
};

}  // namespace tolvaren
