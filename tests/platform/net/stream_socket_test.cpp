#include "platform/net/stream_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/tcp_options.h"

namespace tolvaren::platform::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected pair on loopback: `server` is the socket under test, accepted
// from a listener with input hints and read empty before each wait, as its
// callers do.
class StreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(
        ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EnableInputHints(acceptor.native_handle());
    peer.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
    server->non_blocking(true);
  }

  // Reads what is there; true when the read found the socket empty.
  bool ReadEmpty() {
    char buffer[64];
    error_code ec;
    return server->ReadNow(buffer, sizeof buffer, ec).emptied;
  }

  std::shared_ptr<std::optional<error_code>> Wait(bool emptied) {
    auto result = std::make_shared<std::optional<error_code>>();
    server->WaitReadable(emptied,
                         [result](const error_code& ec) { *result = ec; });
    return result;
  }

  // A loop that ran out of work stops until restarted.
  void Run(std::chrono::milliseconds time) {
    ctx.restart();
    ctx.run_for(time);
  }

  bool RunUntil(const std::shared_ptr<std::optional<error_code>>& result) {
    for (int i = 0; i < 200 && !result->has_value(); ++i) Run(5ms);
    return result->has_value();
  }

  asio::io_context ctx{1};
  tcp::socket peer{ctx};
  std::optional<StreamSocket> server;
};

TEST_F(StreamSocketTest, WaitsEndWithInputEndOfStreamOrCancel) {
  for (bool emptied : {true, false}) {
    SCOPED_TRACE(emptied);
    ASSERT_TRUE(ReadEmpty());
    auto waited = Wait(emptied);
    Run(20ms);
    EXPECT_FALSE(waited->has_value());
    asio::write(peer, asio::buffer("x", 1));
    ASSERT_TRUE(RunUntil(waited));
    EXPECT_FALSE(**waited);
    ASSERT_TRUE(ReadEmpty());

    auto cancelled = Wait(emptied);
    server->cancel();
    ASSERT_TRUE(RunUntil(cancelled));
    EXPECT_EQ(**cancelled, asio::error::operation_aborted);
  }
  ASSERT_TRUE(ReadEmpty());
  auto ended = Wait(true);
  peer.close();
  ASSERT_TRUE(RunUntil(ended));
}

// A quiet wait for room, after a write that found the socket full, ends once
// the peer reads; again on the next round, when the poller already watches
// for room; and at a cancel.
TEST_F(StreamSocketTest, QuietWaitForRoomEndsWhenThePeerReads) {
  const std::string block(1 << 16, 'z');
  peer.non_blocking(true);
  auto fill = [&] {
    error_code ec;
    while (!ec) server->write_some(asio::buffer(block), ec);
    ASSERT_EQ(ec, asio::error::would_block);
  };
  auto wait = [&] {
    auto result = std::make_shared<std::optional<error_code>>();
    server->AsyncWaitWritable(true,
                              [result](const error_code& ec) { *result = ec; });
    return result;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fill();
    auto room = wait();
    Run(20ms);
    EXPECT_FALSE(room->has_value());
    std::vector<char> sink(1 << 20);
    error_code ec;
    while (!ec) peer.read_some(asio::buffer(sink), ec);
    ASSERT_TRUE(RunUntil(room));
    EXPECT_FALSE(**room);
  }
  fill();
  auto cancelled = wait();
  server->cancel();
  ASSERT_TRUE(RunUntil(cancelled));
  EXPECT_EQ(**cancelled, asio::error::operation_aborted);
}

// Waits queued together (a quiet one behind an ordinary one, or the other way
// round) all end at the input.
TEST_F(StreamSocketTest, QueuedWaitsAllEndAtTheInput) {
  for (bool first_emptied : {true, false}) {
    ASSERT_TRUE(ReadEmpty());
    auto first = Wait(first_emptied);
    auto second = Wait(!first_emptied);
    Run(20ms);
    asio::write(peer, asio::buffer("y", 1));
    ASSERT_TRUE(RunUntil(first));
    ASSERT_TRUE(RunUntil(second));
    EXPECT_FALSE(**first);
    EXPECT_FALSE(**second);
  }
}

// Bytes and the end of the stream that arrive together raise one event: a
// read that takes the bytes must not report the socket emptied, or a quiet
// wait would never learn of the end.
TEST_F(StreamSocketTest, ReadsTellWhatIsLeftEndOfStreamIncluded) {
  char buffer[4];
  error_code ec;
  asio::write(peer, asio::buffer("abcdef", 6));
  Run(5ms);
  ReadNowResult read = server->ReadNow(buffer, sizeof buffer, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read.bytes, 4u);
  EXPECT_TRUE(read.more);
  EXPECT_FALSE(read.emptied);
  read = server->ReadNow(buffer, sizeof buffer, ec);
  EXPECT_EQ(read.bytes, 2u);
  EXPECT_FALSE(read.more);
  EXPECT_TRUE(read.emptied);

  asio::write(peer, asio::buffer("gh", 2));
  peer.shutdown(tcp::socket::shutdown_send);
  Run(5ms);
  read = server->ReadNow(buffer, sizeof buffer, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read.bytes, 2u);
  EXPECT_TRUE(read.more);
  EXPECT_FALSE(read.emptied);
  read = server->ReadNow(buffer, sizeof buffer, ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_FALSE(read.emptied);

  // Without hints a short read tells nothing.
  tcp::acceptor plain(ctx,
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket other_peer(ctx);
  other_peer.connect(plain.local_endpoint());
  StreamSocket other(plain.accept());
  asio::write(other_peer, asio::buffer("ij", 2));
  Run(5ms);
  read = other.ReadNow(buffer, sizeof buffer, ec);
  EXPECT_EQ(read.bytes, 2u);
  EXPECT_FALSE(read.emptied);
  read = other.ReadNow(buffer, sizeof buffer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(read.emptied);
}

TEST(StreamSocketShutdownTest, APendingWaitDiesWithItsLoopUncalled) {
  auto alive = std::make_shared<int>(0);
  bool called = false;
  {
    asio::io_context ctx{1};
    tcp::acceptor acceptor(
        ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(ctx);
    peer.connect(acceptor.local_endpoint());
    StreamSocket server(acceptor.accept());
    server.WaitReadable(true,
                        [alive, &called](const error_code&) { called = true; });
    ctx.run_for(10ms);
    ASSERT_EQ(alive.use_count(), 2);
    server.release();  // the loop, not the socket, ends the wait
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace tolvaren::platform::net
