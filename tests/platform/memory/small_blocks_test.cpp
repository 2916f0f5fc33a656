#include "platform/memory/small_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren::platform::memory {
namespace {

TEST(SmallBlocksTest, ReusesBlocksOfTheSameClassOnly) {
  SmallBlocks blocks;
  void* a = blocks.Allocate(40);  // class 48
  blocks.Free(a, 33);             // same class
  EXPECT_EQ(blocks.cached_bytes(), 48u);
  void* b = blocks.Allocate(64);  // another class: from the heap
  EXPECT_NE(b, a);
  EXPECT_EQ(blocks.Allocate(48), a);
  EXPECT_EQ(blocks.cached_bytes(), 0u);
  blocks.Free(a, 48);
  blocks.Free(b, 64);
  blocks.Release();
}

TEST(SmallBlocksTest, KeepsNoMoreThanItsBounds) {
  SmallBlocks blocks;
  // One class: bounded by count.
  for (std::size_t i = 0; i < 3 * SmallBlocks::kBlocksPerClass; ++i) {
    blocks.Free(std::malloc(16), 16);
  }
  EXPECT_EQ(blocks.cached_bytes(), 16 * SmallBlocks::kBlocksPerClass);
  // All classes: bounded by bytes. Blocks above the largest class are never
  // kept.
  for (std::size_t size = 16; size <= 2 * SmallBlocks::kLargest; size += 16) {
    for (std::size_t i = 0; i < SmallBlocks::kBlocksPerClass; ++i) {
      blocks.Free(std::malloc(size), size);
    }
  }
  EXPECT_LE(blocks.cached_bytes(), SmallBlocks::kMaxBytes);
  EXPECT_GT(blocks.cached_bytes(),
            SmallBlocks::kMaxBytes - SmallBlocks::kLargest);
  blocks.Release();
  EXPECT_EQ(blocks.cached_bytes(), 0u);
}

// A block that a delete without its size hands back is classed by what the
// heap made of it: never into a class larger than the block.
TEST(SmallBlocksTest, UsableSizeNeverOverstatesTheBlock) {
  for (std::size_t size = 0; size <= SmallBlocks::kLargest + 64; ++size) {
    void* block = std::malloc(SmallBlocks::ClassSize(size));
    const std::size_t usable = malloc_usable_size(block);
    EXPECT_LE(SmallBlocks::SizeForUsable(usable), usable);
    if (size <= SmallBlocks::kLargest) {
      EXPECT_GE(SmallBlocks::SizeForUsable(usable),
                SmallBlocks::ClassSize(size))
          << size;
    }
    std::free(block);
  }
}

// The operator new of this executable is the relay's. Threads allocate
// objects of every small size, hand half of them to the next thread to free
// (so blocks move between threads' caches), check that nothing was
// overwritten, and end while their caches hold blocks.
TEST(SmallBlocksTest, OperatorNewAcrossThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<std::vector<std::unique_ptr<std::string>>> handed(kThreads);
  std::vector<std::mutex> locks(kThreads);
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<std::string>> mine;
        for (std::size_t size = 0; size < 1100; size += 37) {
          mine.push_back(std::make_unique<std::string>(size, char('a' + t)));
          auto array = std::make_unique<char[]>(size + 1);
          std::memset(array.get(), t, size + 1);
        }
        for (const auto& s : mine) {
          if (s->find_first_not_of(char('a' + t)) != std::string::npos)
            ++corrupt;
        }
        {
          std::lock_guard lock(locks[(t + 1) % kThreads]);
          for (std::size_t i = 0; i < mine.size(); i += 2) {
            handed[(t + 1) % kThreads].push_back(std::move(mine[i]));
          }
        }
        std::lock_guard lock(locks[t]);
        handed[t].clear();  // another thread's strings, freed here
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(corrupt.load(), 0);
  // A thread that only frees keeps the blocks in its cache, and must give
  // them back when it ends (LeakSanitizer tells at the test's exit).
  std::thread([batch = std::move(handed[0])]() mutable {
    batch.clear();
  }).join();
}

}  // namespace
}  // namespace tolvaren::platform::memory
