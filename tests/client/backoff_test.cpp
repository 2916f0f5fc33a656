/*
 * Checks the retry delays of Backoff under fixed seeds and the log thinning of RepeatFilter at
 * made-up time points, so no test sleeps.
 */
#include "client/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/repeat_filter.h"

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesWithJitterUpToTheCapAndResets) {
  for (std::uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
    Backoff b(100ms, 1s, seed);
    // The ceiling doubles until the 1s cap cuts 1600ms short; jitter takes off at most half, so
    // the third delay lies between 200ms and 400ms.
    const std::chrono::nanoseconds ceilings[] = {100ms, 200ms, 400ms, 800ms,
                                                 1s,    1s,    1s};
    for (auto ceiling : ceilings) {
      auto d = b.Next();
      EXPECT_GE(d, ceiling / 2) << seed;
      EXPECT_LE(d, ceiling) << seed;
    }
    EXPECT_EQ(b.failures(), 7);
    b.Reset();
    EXPECT_EQ(b.failures(), 0);
    EXPECT_LE(b.Next(), 100ms);
  }
}

TEST(Backoff, StaysCappedAfterManyFailures) {
  Backoff b(500ms, 30s, 7);
  for (int i = 0; i < 1000; ++i) EXPECT_LE(b.Next(), 30s);
  // Half the cap: a ceiling that overflowed or shrank after so many doublings would show here.
  EXPECT_GE(b.Next(), 15s);
}

TEST(Backoff, JitterSpreadsClients) {
  // First and largest delay are equal, so only the seeds can make the two differ.
  Backoff a(1s, 1s, 1), b(1s, 1s, 2);
  int same = 0;
  for (int i = 0; i < 20; ++i) same += a.Next() == b.Next();
  EXPECT_LT(same, 20);
}

}  // namespace
}  // namespace tolvaren::client

namespace tolvaren::client {
namespace {

TEST(RepeatFilter, WritesABurstThenOneLinePerQuietSpellWithTheCount) {
  RepeatFilter filter;
  const auto t0 = std::chrono::steady_clock::time_point{};
  int skipped = -1;
  std::vector<bool> written;
  for (int i = 0; i < 6; ++i) written.push_back(filter.Allow("a", t0, skipped));
  EXPECT_EQ(written,
            (std::vector<bool>{true, true, true, false, false, false}));
  // Of six calls three were written; the first one after kQuiet reports the other three.
  EXPECT_TRUE(filter.Allow("a", t0 + RepeatFilter::kQuiet, skipped));
  EXPECT_EQ(skipped, 3);
  EXPECT_FALSE(filter.Allow("a", t0 + RepeatFilter::kQuiet, skipped));
  // Another line breaks the run: written at once, and so is the first again.
  EXPECT_TRUE(filter.Allow("b", t0 + RepeatFilter::kQuiet, skipped));
  // The "a" refused just before is not counted against "b".
  EXPECT_EQ(skipped, 0);
  EXPECT_TRUE(filter.Allow("a", t0 + RepeatFilter::kQuiet, skipped));
}

}  // namespace
}  // namespace tolvaren::client
