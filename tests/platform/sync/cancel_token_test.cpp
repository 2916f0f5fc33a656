/*
 * Pins down how a cancel token fires: by Cancel, by its own timer or through its parent, one time,
 * with the first reason kept. Firing runs the subscribed callbacks, passes down to child tokens
 * and completes waits, but doesn't travel up to a parent. Timer cases need their io_context run
 * before a positive timeout can fire, while Cancel takes effect without it. The last two tests
 * bring in threads, where firing races with waiting and subscribing.
 */
#include "platform/sync/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "tests/testing/run_until.h"

namespace tolvaren::platform::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reason = CancelToken::Reason;

using testing::RunUntil;

TEST(CancelTokenTest, ErrorTextsByReason) {
  asio::io_context ctx;
  auto fresh = CancelToken::Make();
  EXPECT_FALSE(fresh->Done());
  EXPECT_EQ(fresh->Error(), "");
  EXPECT_EQ(fresh->Deadline(), std::nullopt);

  auto canceled = CancelToken::Make();
  canceled->Cancel();
  EXPECT_TRUE(canceled->Done());
  EXPECT_EQ(canceled->Error(), "context canceled");

  auto timed = CancelToken::WithTimeout(ctx.get_executor(), nullptr, 20ms);
  EXPECT_FALSE(timed->Done());
  ASSERT_TRUE(RunUntil(ctx, [&] { return timed->Done(); }));
  EXPECT_EQ(timed->Error(), "context deadline exceeded");
  // Only the first firing counts.
  timed->Cancel();
  EXPECT_EQ(timed->Error(), "context deadline exceeded");
}

TEST(CancelTokenTest, TimeoutOfZeroOrLessFiresAtOnce) {
  asio::io_context ctx;
  for (Duration timeout : {Duration(0), Duration(-3s), Duration::min()}) {
    auto token = CancelToken::WithTimeout(ctx.get_executor(), nullptr, timeout);
    // The context has not run yet, so the token must have fired inside WithTimeout and not from a
    // timer handler.
    EXPECT_TRUE(token->Done()) << timeout.count();
    EXPECT_EQ(token->Error(), "context deadline exceeded");
  }
  // No timer was left behind.
  EXPECT_EQ(ctx.poll(), 0u);
}

TEST(CancelTokenTest, HugeTimeoutNeverFiresAndDoesNotOverflow) {
  asio::io_context ctx;
  // Adding Duration::max() to the current time would overflow; the deadline checked below must
  // stay in the future and not wrap into the past.
  auto token =
      CancelToken::WithTimeout(ctx.get_executor(), nullptr, Duration::max());
  ctx.run_for(20ms);
  EXPECT_FALSE(token->Done());
  ASSERT_TRUE(token->Deadline());
  EXPECT_GT(*token->Deadline(), std::chrono::steady_clock::now());
}

TEST(CancelTokenTest, CancelReleasesTheTimer) {
  asio::io_context ctx;
  auto token = CancelToken::WithTimeout(ctx.get_executor(), nullptr, 1h);
  token->Cancel();
  // With the timer still pending, run would wait an hour.
  ctx.run_for(10s);
  // run_for returns early and leaves the context stopped when no work remains. A pending timer
  // counts as work, so stopped() would be false after the ten seconds.
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(token->Error(), "context canceled");
}

TEST(CancelTokenTest, ChildFiresWithItsParentsReason) {
  asio::io_context ctx;
  {
    auto parent = CancelToken::Make();
    auto child = CancelToken::WithTimeout(ctx.get_executor(), parent, 1h);
    auto grandchild = CancelToken::Make(child);
    parent->Cancel();
    // The context has not run, so the reason reached both descendants inside the parent's Cancel
    // call.
    EXPECT_EQ(child->Error(), "context canceled");
    EXPECT_EQ(grandchild->Error(), "context canceled");
  }
  {
    auto parent = CancelToken::WithTimeout(ctx.get_executor(), nullptr, 20ms);
    auto child = CancelToken::WithTimeout(ctx.get_executor(), parent, 1h);
    ASSERT_TRUE(RunUntil(ctx, [&] { return child->Done(); }));
    EXPECT_EQ(child->Error(), "context deadline exceeded");
  }
  {
    // A parent that has fired decides, even over a zero timeout.
    auto parent = CancelToken::Make();
    parent->Cancel();
    // A zero timeout alone would give "context deadline exceeded", so the text expected below
    // shows that the parent is looked at first.
    auto child = CancelToken::WithTimeout(ctx.get_executor(), parent, 0s);
    EXPECT_EQ(child->Error(), "context canceled");
    EXPECT_EQ(CancelToken::Make(parent)->Error(), "context canceled");
  }
}

TEST(CancelTokenTest, ChildDoesNotFireItsParent) {
  asio::io_context ctx;
  auto parent = CancelToken::Make();
  auto child = CancelToken::WithTimeout(ctx.get_executor(), parent, 10ms);
  auto sibling = CancelToken::Make(parent);
  ASSERT_TRUE(RunUntil(ctx, [&] { return child->Done(); }));
  sibling->Cancel();
  EXPECT_FALSE(parent->Done());
}

TEST(CancelTokenTest, FiredOrDestroyedChildLetsGoOfItsParent) {
  auto parent = CancelToken::Make();
  std::atomic<int> calls = 0;
  parent->Subscribe([&] { ++calls; });
  auto child = CancelToken::Make(parent);
  // One reference is the test's, the other the child's.
  EXPECT_EQ(parent.use_count(), 2);
  child->Cancel();
  EXPECT_EQ(parent.use_count(), 1);
  // These children are destroyed unfired at the end of each statement; the child above let go by
  // firing.
  for (int i = 0; i < 1000; ++i) CancelToken::Make(parent);
  EXPECT_EQ(parent.use_count(), 1);
  parent->Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(CancelTokenTest, DeadlineIsTheEarliestOfTheChain) {
  asio::io_context ctx;
  auto before = std::chrono::steady_clock::now();
  auto parent = CancelToken::WithTimeout(ctx.get_executor(), nullptr, 1s);
  auto later = CancelToken::WithTimeout(ctx.get_executor(), parent, 1h);
  auto sooner = CancelToken::WithTimeout(ctx.get_executor(), parent, 1ms);
  EXPECT_EQ(later->Deadline(), parent->Deadline());
  EXPECT_LT(*sooner->Deadline(), *parent->Deadline());
  EXPECT_GE(*parent->Deadline(), before + 1s);
  EXPECT_EQ(CancelToken::Make(parent)->Deadline(), parent->Deadline());
}

TEST(CancelTokenTest, SubscribeAndUnsubscribe) {
  auto token = CancelToken::Make();
  int first = 0, second = 0;
  // Zero is what Subscribe returns for a callback it ran at once, so a stored callback needs
  // another id.
  auto id1 = token->Subscribe([&] { ++first; });
  auto id2 = token->Subscribe([&] { ++second; });
  EXPECT_NE(id1, 0u);
  EXPECT_TRUE(token->Unsubscribe(id2));
  EXPECT_FALSE(token->Unsubscribe(id2));
  token->Cancel();
  token->Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(token->Unsubscribe(id1));  // it ran
  // Once fired, a callback runs at once.
  int late = 0;
  EXPECT_EQ(token->Subscribe([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(CancelTokenTest, WaitCompletesWhenFiredFromAnotherThread) {
  asio::thread_pool pool(2);
  for (int i = 0; i < 50; ++i) {
    auto token = CancelToken::Make();
    auto waited = asio::co_spawn(pool, token->Wait(), asio::use_future);
    // Even rounds give the coroutine time to suspend in Wait before the token fires; odd rounds
    // let Cancel race with its start.
    if (i % 2 == 0) std::this_thread::sleep_for(1ms);
    token->Cancel();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    waited.get();
  }
  // A fired token's Wait completes at once.
  auto fired = CancelToken::Make();
  fired->Cancel();
  auto waited = asio::co_spawn(pool, fired->Wait(), asio::use_future);
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  pool.join();
}

TEST(CancelTokenTest, FiresOnceUnderConcurrentCancels) {
  for (int round = 0; round < 200; ++round) {
    auto parent = CancelToken::Make();
    auto token = CancelToken::Make(parent);
    std::atomic<int> calls = 0;
    token->Subscribe([&] { ++calls; });
    std::thread a([&] { token->Cancel(); });
    std::thread b([&] { parent->Cancel(); });
    std::thread c([&] { token->Subscribe([&] { ++calls; }); });
    a.join();
    b.join();
    c.join();
    // The callback of thread c counts once wherever it lands: stored before the firing, it is run
    // by it; later, it runs inside Subscribe. With the first callback that makes 2 in any order.
    // Both cancels carry the same reason, so the text doesn't depend on the winner either.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(token->Error(), "context canceled");
  }
}

}  // namespace
}  // namespace tolvaren::platform::sync
