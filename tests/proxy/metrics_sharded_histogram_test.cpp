#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "proxy/sharded_histogram.h"

namespace tolvaren {
namespace {

TEST(ShardedHistogram, NothingBeforeTheFirstObservation) {
  ShardedHistogram h({1, 2});
  EXPECT_FALSE(h.Collect().has_value());
}

// Many threads observing at once, more than there are shards, so that some
// share one: nothing may be lost, and a value on a bound counts in that
// bound's bucket.
TEST(ShardedHistogram, ThreadsLoseNoObservation) {
  ShardedHistogram h({0.5, 1, 2});
  constexpr int kThreads = 40;
  constexpr int kEach = 5000;
  const double values[] = {0.25, 0.5, 1.5, 4};  // buckets 0, 0, 2, +Inf
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, &values] {
      for (int i = 0; i < kEach; ++i) h.Observe(values[i % 4]);
    });
  }
  for (auto& t : threads) t.join();

  const auto collected = h.Collect();
  ASSERT_TRUE(collected.has_value());
  const std::uint64_t total = kThreads * kEach;
  EXPECT_EQ(collected->sample_count, total);
  // Quarters, halves and small integers add up exactly in a double.
  EXPECT_EQ(collected->sample_sum, (0.25 + 0.5 + 1.5 + 4) * total / 4);
  ASSERT_EQ(collected->bucket.size(), 4u);
  const std::uint64_t expected[] = {total / 2, total / 2, total * 3 / 4, total};
  const double bounds[] = {0.5, 1, 2, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(collected->bucket[i].cumulative_count, expected[i]) << i;
    EXPECT_EQ(collected->bucket[i].upper_bound, bounds[i]) << i;
  }
}

}  // namespace
}  // namespace tolvaren
