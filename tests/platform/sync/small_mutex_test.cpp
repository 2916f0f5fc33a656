#include "platform/sync/small_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tolvaren::platform::sync {
namespace {

// Threads that hold the lock across a yield keep it contended, so sleepers
// and wake-ups are exercised, not only the one-exchange path.
TEST(SmallMutexTest, ExcludesUnderContention) {
  SmallMutex mu;
  long counter = 0;     // guarded by mu
  long max_inside = 0;  // guarded by mu
  int inside = 0;       // guarded by mu
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        ++inside;
        if (inside > max_inside) max_inside = inside;
        const long seen = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(max_inside, 1);
}

TEST(SmallMutexTest, TryLockFailsWhileHeld) {
  SmallMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace tolvaren::platform::sync
