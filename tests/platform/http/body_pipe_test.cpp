#include "platform/http/body_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/run_until.h"

namespace tolvaren::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunUntil;

// What the reader saw: the pieces, then how the body ended.
struct Seen {
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  bool ended = false;
};

asio::awaitable<void> ReadAll(BodyPipeReader reader, Seen& seen) {
  for (;;) {
    auto piece = co_await reader.Take();
    if (!piece) {
      seen.error = piece.error().message;
      co_return;
    }
    if (!*piece) {
      seen.ended = true;
      co_return;
    }
    seen.pieces.push_back(std::move(**piece).Gather());
  }
}

// Pieces pass in order from one loop to another, each only when the reader
// takes it, and Finish returns once the reader has seen the end.
TEST(BodyPipeTest, PiecesPassInOrderOnlyAsTheReaderTakesThem) {
  asio::io_context writer_loop, reader_loop;
  auto pipe = BodyPipe::Make(6);
  EXPECT_EQ(pipe.reader.length(), 6u);
  std::vector<bool> put;
  std::optional<bool> finished;
  asio::co_spawn(
      writer_loop,
      [&, w = std::move(pipe.writer)]() mutable -> asio::awaitable<void> {
        for (const char* piece : {"ab", "cd", "ef"}) {
          put.push_back(co_await w.Put(std::string(piece)));
        }
        finished = co_await w.Finish();
      },
      asio::detached);
  // Nobody takes yet: the first piece waits in the writer's hands.
  for (int i = 0; i < 5; ++i) writer_loop.run_one_for(2ms);
  EXPECT_TRUE(put.empty());

  Seen seen;
  asio::co_spawn(reader_loop, ReadAll(std::move(pipe.reader), seen),
                 asio::detached);
  ASSERT_TRUE(RunUntil({&writer_loop, &reader_loop},
                       [&] { return finished.has_value() && seen.ended; }));
  EXPECT_EQ(put, std::vector<bool>({true, true, true}));
  EXPECT_TRUE(*finished);
  EXPECT_EQ(seen.pieces, std::vector<std::string>({"ab", "cd", "ef"}));
  EXPECT_FALSE(seen.error);
}

// Either end going away ends the other's wait at once: a writer dropped
// mid-body fails the reader, a reader dropped (its reply given up) makes the
// writer's puts fail; a reader's deadline fails its wait.
TEST(BodyPipeTest, EitherEndGoingAwayEndsTheOthersWait) {
  {
    asio::io_context ctx;
    auto pipe = BodyPipe::Make(std::nullopt);
    Seen seen;
    asio::co_spawn(ctx, ReadAll(std::move(pipe.reader), seen), asio::detached);
    for (int i = 0; i < 3; ++i) ctx.run_one_for(2ms);
    EXPECT_FALSE(seen.error);
    { BodyPipeWriter gone = std::move(pipe.writer); }
    ASSERT_TRUE(RunUntil(ctx, [&] { return seen.error.has_value(); }));
    EXPECT_EQ(*seen.error, "the body broke off");
  }
  {
    asio::io_context ctx;
    auto pipe = BodyPipe::Make(std::nullopt);
    std::optional<bool> put;
    asio::co_spawn(
        ctx,
        [&, w = std::move(pipe.writer)]() mutable -> asio::awaitable<void> {
          put = co_await w.Put(std::string("x"));
          EXPECT_TRUE(w.reader_gone());
        },
        asio::detached);
    for (int i = 0; i < 3; ++i) ctx.run_one_for(2ms);
    EXPECT_FALSE(put);
    { BodyPipeReader gone = std::move(pipe.reader); }
    ASSERT_TRUE(RunUntil(ctx, [&] { return put.has_value(); }));
    EXPECT_FALSE(*put);
  }
  {
    asio::io_context ctx;
    auto pipe = BodyPipe::Make(std::nullopt);
    pipe.reader.SetDeadline(ctx.get_executor(),
                            std::chrono::steady_clock::now() + 20ms);
    Seen seen;
    asio::co_spawn(ctx, ReadAll(std::move(pipe.reader), seen), asio::detached);
    ASSERT_TRUE(RunUntil(ctx, [&] { return seen.error.has_value(); }));
    EXPECT_EQ(*seen.error, "context deadline exceeded");
  }
}

}  // namespace
}  // namespace tolvaren::platform::http
