/*
 * Exercises a channel that passes a value straight from an offer to a take, with no buffer between
 * them: the side that comes first waits, and a cancel token can end that wait. The helpers start
 * an operation and return a slot that its handler fills once the io_context is run, so tests start
 * operations, run the context and then look. Later tests destroy contexts under waiting coroutines
 * and race many parties on a thread pool, to show that values are neither lost nor doubled.
 */
#include "platform/sync/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "tests/testing/run_until.h"

namespace tolvaren::platform::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using IntChannel = Channel<int>;

using testing::RunUntil;

// Starts an offer or a take whose outcome lands in the returned slot.
struct Offered {
  // Empty while the offer waits, then true if a taker got the value or false if the token ended
  // the wait.
  std::optional<bool> taken;
};
// finished is kept apart from value because a take ended by its token also leaves value empty.
struct Taken {
  bool finished = false;
  std::optional<int> value;
};

std::shared_ptr<Offered> StartOffer(
    asio::io_context& ctx, IntChannel& ch, int v,
    std::shared_ptr<CancelToken> token = nullptr) {
  // Handler and caller share the slot, so a caller may drop the returned pointer while the offer
  // is still pending.
  auto out = std::make_shared<Offered>();
  ch.Offer(v, std::move(token),
           asio::bind_executor(ctx, [out](bool taken) { out->taken = taken; }));
  return out;
}

std::shared_ptr<Taken> StartTake(asio::io_context& ctx, IntChannel& ch,
                                 std::shared_ptr<CancelToken> token = nullptr) {
  auto out = std::make_shared<Taken>();
  ch.Take(std::move(token),
          asio::bind_executor(ctx, [out](std::optional<int> v) {
            out->finished = true;
            out->value = v;
          }));
  return out;
}

class ChannelTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  std::shared_ptr<IntChannel> ch = std::make_shared<IntChannel>();
};

TEST_F(ChannelTest, HandsOverWhicheverSideComesFirst) {
  auto offer = StartOffer(ctx, *ch, 1);
  ctx.poll();
  EXPECT_FALSE(offer->taken);  // no taker yet: it waits
  auto take = StartTake(ctx, *ch);
  ASSERT_TRUE(RunUntil(ctx, [&] { return offer->taken && take->finished; }));
  EXPECT_TRUE(*offer->taken);
  EXPECT_EQ(take->value, 1);

  auto take2 = StartTake(ctx, *ch);
  ctx.poll();
  EXPECT_FALSE(take2->finished);
  auto offer2 = StartOffer(ctx, *ch, 2);
  ASSERT_TRUE(RunUntil(ctx, [&] { return offer2->taken && take2->finished; }));
  EXPECT_EQ(take2->value, 2);
}

TEST_F(ChannelTest, WaitersAreServedInArrivalOrder) {
  std::vector<std::shared_ptr<Offered>> offers;
  for (int v : {1, 2, 3}) offers.push_back(StartOffer(ctx, *ch, v));
  for (int expected : {1, 2, 3}) {
    auto take = StartTake(ctx, *ch);
    ASSERT_TRUE(RunUntil(ctx, [&] { return take->finished; }));
    EXPECT_EQ(take->value, expected);
  }

  std::vector<std::shared_ptr<Taken>> takes;
  for (int i = 0; i < 3; ++i) takes.push_back(StartTake(ctx, *ch));
  for (int v : {10, 20, 30}) StartOffer(ctx, *ch, v);
  ASSERT_TRUE(RunUntil(ctx, [&] { return takes[2]->finished; }));
  EXPECT_EQ(takes[0]->value, 10);
  EXPECT_EQ(takes[1]->value, 20);
  EXPECT_EQ(takes[2]->value, 30);
}

TEST_F(ChannelTest, TryOfferPassesOnlyToAWaitingTaker) {
  EXPECT_FALSE(ch->TryOffer(1));
  auto first = StartTake(ctx, *ch);
  auto second = StartTake(ctx, *ch);
  EXPECT_TRUE(ch->TryOffer(2));  // to the one that waited longest
  ASSERT_TRUE(RunUntil(ctx, [&] { return first->finished; }));
  EXPECT_EQ(first->value, 2);
  ctx.poll();
  EXPECT_FALSE(second->finished);
  // The failed TryOffer left nothing behind for a later taker.
  auto offer = StartOffer(ctx, *ch, 3);
  ASSERT_TRUE(RunUntil(ctx, [&] { return second->finished; }));
  EXPECT_EQ(second->value, 3);
}

TEST_F(ChannelTest, TryTakeTakesOnlyFromAWaitingOffer) {
  EXPECT_EQ(ch->TryTake(), std::nullopt);
  auto first = StartOffer(ctx, *ch, 1);
  auto second = StartOffer(ctx, *ch, 2);
  ctx.poll();
  // The value comes back from the call itself; the offer hears of it later, through its handler on
  // ctx.
  EXPECT_EQ(ch->TryTake(), 1);  // from the one that waited longest
  ASSERT_TRUE(RunUntil(ctx, [&] { return first->taken.has_value(); }));
  EXPECT_TRUE(*first->taken);
  EXPECT_FALSE(second->taken);
  EXPECT_EQ(ch->TryTake(), 2);
  ASSERT_TRUE(RunUntil(ctx, [&] { return second->taken.has_value(); }));
  EXPECT_TRUE(*second->taken);
  // Nothing is left for a later taker.
  EXPECT_EQ(ch->TryTake(), std::nullopt);
  auto take = StartTake(ctx, *ch);
  ctx.poll();
  EXPECT_FALSE(take->finished);
}

TEST_F(ChannelTest, FiredTokenEndsTheWaitAndWithdrawsIt) {
  auto offer_token = CancelToken::Make();
  auto offer = StartOffer(ctx, *ch, 1, offer_token);
  auto take_token = CancelToken::Make();
  // The take needs a channel of its own: on ch it would meet the waiting offer and neither would
  // be left to cancel.
  auto other = std::make_shared<IntChannel>();
  auto take = StartTake(ctx, *other, take_token);
  ctx.poll();
  offer_token->Cancel();
  take_token->Cancel();
  ASSERT_TRUE(RunUntil(ctx, [&] { return offer->taken && take->finished; }));
  EXPECT_FALSE(*offer->taken);
  EXPECT_EQ(take->value, std::nullopt);

  // The withdrawn offer is not there for the next taker.
  auto late = StartTake(ctx, *ch);
  StartOffer(ctx, *ch, 2);
  ASSERT_TRUE(RunUntil(ctx, [&] { return late->finished; }));
  EXPECT_EQ(late->value, 2);
}

TEST_F(ChannelTest, AlreadyFiredTokenWithNoCounterpartEndsAtOnce) {
  auto token = CancelToken::Make();
  token->Cancel();
  auto offer = StartOffer(ctx, *ch, 1, token);
  auto take = StartTake(ctx, *std::make_shared<IntChannel>(), token);
  ASSERT_TRUE(RunUntil(ctx, [&] { return offer->taken && take->finished; }));
  EXPECT_FALSE(*offer->taken);
  EXPECT_FALSE(take->value);
  EXPECT_FALSE(ch->TryOffer(5));  // nothing was queued
}

TEST_F(ChannelTest, ReadyHandOverAndFiredTokenResolveExactlyOnce) {
  // Either may win, but the value passes if and only if the offer says so.
  int passed = 0;
  for (int i = 0; i < 200; ++i) {
    auto take = StartTake(ctx, *ch);
    auto token = CancelToken::Make();
    token->Cancel();
    auto offer = StartOffer(ctx, *ch, i, token);
    ASSERT_TRUE(RunUntil(ctx, [&] { return offer->taken.has_value(); }));
    // The offer's handler may run before the take's, so the take gets its turn before it is
    // checked.
    ctx.poll();
    if (*offer->taken) {
      ++passed;
      EXPECT_EQ(take->value, i);
    } else {
      EXPECT_FALSE(take->finished);
      // The take is still queued. Feeding it -1 empties the channel, or the next round's offer
      // would go to this old take.
      ASSERT_TRUE(ch->TryOffer(-1));
      ASSERT_TRUE(RunUntil(ctx, [&] { return take->finished; }));
    }
  }
  // Either outcome passes, so the split goes into the test report and is not asserted.
  RecordProperty("passed", passed);
}

TEST_F(ChannelTest, ResumesEachWaiterOnItsOwnExecutor) {
  asio::io_context other;
  auto take = std::make_shared<Taken>();
  std::thread::id ran_on;
  ch->Take(nullptr, asio::bind_executor(other, [&, take](std::optional<int> v) {
             ran_on = std::this_thread::get_id();
             take->finished = true;
             take->value = v;
           }));
  auto offer = StartOffer(ctx, *ch, 7);
  ASSERT_TRUE(RunUntil(ctx, [&] { return offer->taken.has_value(); }));
  EXPECT_FALSE(take->finished);  // waits for its own context to run
  std::thread runner([&] { other.run(); });
  runner.join();
  EXPECT_EQ(take->value, 7);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A coroutine frame that says when it is destroyed.
struct FrameGuard {
  std::atomic<int>* destroyed;
  ~FrameGuard() { ++*destroyed; }
};

asio::awaitable<void> WaitForever(std::shared_ptr<IntChannel> ch, bool offer,
                                  std::shared_ptr<CancelToken> token,
                                  std::atomic<int>* destroyed) {
  // guard lives in the coroutine frame, so its count rises when the frame is destroyed, resumed or
  // not. The frame also holds the channel and the token, which therefore last as long as the wait.
  FrameGuard guard{destroyed};
  if (offer) {
    co_await ch->Offer(1, token);
  } else {
    co_await ch->Take(token);
  }
  ADD_FAILURE() << "a waiter resumed";
}

TEST(ChannelShutdownTest, PendingWaitersAreDestroyedWithTheirContext) {
  std::atomic<int> destroyed = 0;
  auto ch = std::make_shared<IntChannel>();
  auto token = CancelToken::Make();
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, WaitForever(ch, false, token, &destroyed),
                   asio::detached);
    asio::co_spawn(asio::make_strand(ctx),
                   WaitForever(ch, false, token, &destroyed), asio::detached);
    // The test keeps no reference to this channel, so destroying the context takes the channel
    // down along with its own waiter.
    asio::co_spawn(
        ctx,
        WaitForever(std::make_shared<IntChannel>(), true, nullptr, &destroyed),
        asio::detached);
    asio::co_spawn(ctx, token->Wait(), asio::detached);
    ctx.run_for(20ms);
    EXPECT_EQ(destroyed, 0);
  }
  // The three WaitForever frames carry a guard; the token->Wait() coroutine has none and isn't
  // counted.
  EXPECT_EQ(destroyed, 3);
  // The channel and the token outlive the context, and are clean.
  EXPECT_FALSE(ch->TryOffer(1));
  token->Cancel();
}

// Contexts made one after another at the same address: each one's waiters
// are destroyed with it, and none is filed with an earlier one's.
TEST(ChannelShutdownTest, EachOfSuccessiveContextsDestroysItsOwnWaiters) {
  // Placement new into one buffer gives each round's context the same address. The destructor is
  // called by hand because nothing else would end the object's life.
  alignas(asio::io_context) unsigned char storage[sizeof(asio::io_context)];
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> destroyed = 0;
    auto ch = std::make_shared<IntChannel>();
    auto* ctx = new (storage) asio::io_context;
    asio::co_spawn(*ctx, WaitForever(ch, false, nullptr, &destroyed),
                   asio::detached);
    // The coroutine has to be suspended in Take before the context goes, so it is started here.
    ctx->poll();
    ctx->~io_context();
    ASSERT_EQ(destroyed, 1) << round;
    EXPECT_FALSE(ch->TryOffer(1));
  }
}

TEST(ChannelStressTest, ManyPartiesOnManyThreadsLoseNothing) {
  constexpr int kValues = 4000;
  asio::thread_pool pool(4);
  auto ch = std::make_shared<IntChannel>();
  std::vector<std::atomic<int>> received(kValues);
  std::atomic<int> offered_ok = 0, offers_done = 0, takes_done = 0;
  std::vector<std::shared_ptr<CancelToken>> tokens;
  for (int i = 0; i < kValues; ++i) tokens.push_back(CancelToken::Make());

  // Offers race takes, cancellations and non-blocking offers; half of them
  // run on strands, half straight on the pool.
  for (int i = 0; i < kValues; ++i) {
    // The offer and the take of one index share this executor; for odd i that is one strand, so
    // their code does not run in parallel.
    auto ex = i % 2 ? asio::any_io_executor(asio::make_strand(pool))
                    : asio::any_io_executor(pool.get_executor());
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          // GCC 12 miscompiles co_await inside a condition.
          bool taken = co_await ch->Offer(i, tokens[i]);
          if (taken) ++offered_ok;
          ++offers_done;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          // (A conditional inside co_await trips GCC 12: keep it outside.)
          std::shared_ptr<CancelToken> token;
          // Some takes share a token with an offer, so one Cancel can end both: the take of index
          // 600 uses tokens[200], since 4200 % 4000 is 200.
          if (i % 3 == 0) token = tokens[(i * 7) % kValues];
          auto v = co_await ch->Take(token);
          // -1 is filler from TryOffer and has no counter.
          if (v && *v >= 0) ++received[*v];
          ++takes_done;
        },
        asio::detached);
    if (i % 5 == 0) {
      // 13 and 4000 have no common factor, so the 800 posted cancels hit 800 different tokens; i =
      // 310 picks tokens[30].
      asio::post(pool, [&, i] { tokens[(i * 13) % kValues]->Cancel(); });
    }
    if (i % 7 == 0) asio::post(pool, [&] { ch->TryOffer(-1); });
  }
  // End every offer still waiting, then feed every take still waiting.
  std::this_thread::sleep_for(50ms);
  // Each offer holds a token, so this ends the ones still waiting. Takes whose index is not a
  // multiple of 3 have no token and can end only with a value.
  for (auto& t : tokens) t->Cancel();
  auto limit = std::chrono::steady_clock::now() + 60s;
  while (offers_done < kValues && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  while (takes_done < kValues && std::chrono::steady_clock::now() < limit) {
    ch->TryOffer(-1);
    std::this_thread::sleep_for(1ms);
  }
  // The coroutines use these locals by reference, and a counter rises before its coroutine
  // returns, so the pool is joined before the results are read.
  pool.join();
  ASSERT_EQ(offers_done, kValues);
  ASSERT_EQ(takes_done, kValues);
  int values_received = 0;
  for (auto& r : received) {
    ASSERT_LE(r.load(), 1);
    values_received += r.load();
  }
  // Fewer received than accepted would be a lost value, more a value passed on although its offer
  // reported failure.
  EXPECT_EQ(values_received, offered_ok);
}

}  // namespace
}  // namespace tolvaren::platform::sync
