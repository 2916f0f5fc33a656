#include "platform/random/random_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace tolvaren::platform::random {
namespace {

using Block = std::vector<std::uint8_t>;

Block Draw(std::size_t n) {
  Block out(n);
  EXPECT_FALSE(FillRandom(out).has_value());
  return out;
}

// Sizes below, at and across the pool's blocks, and large ones drawn directly:
// every draw is fresh (no block repeats, none is left zero).
TEST(FillRandomTest, NeverHandsOutTheSameBytesTwice) {
  std::set<Block> seen;
  for (std::size_t size : {16, 16, 1, 7, 1000, 1024, 1025, 4096, 5000, 16}) {
    for (int i = 0; i < 300; ++i) {
      Block b = Draw(size);
      if (size >= 16) {
        EXPECT_TRUE(seen.insert(b).second) << "repeated block of " << size;
        EXPECT_FALSE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) {
          return x == 0;
        })) << size;
      }
    }
  }
  EXPECT_FALSE(FillRandom({}).has_value());
}

TEST(FillRandomTest, ThreadsDrawDistinctBytes) {
  std::vector<std::vector<Block>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 2000; ++i) mine.push_back(Draw(16));
    });
  }
  for (auto& t : threads) t.join();
  std::set<Block> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4u * 2000u);
}

}  // namespace
}  // namespace tolvaren::platform::random
