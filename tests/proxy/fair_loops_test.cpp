// A connection that keeps sending does not hold its event loop: others on the
// loop are served between its reads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/relay_harness.h"
#include "tests/testing/run_until.h"

namespace tolvaren::testing {
namespace {

TEST(FairLoops, ClientListIsAnsweredWhileLargeUploadsStream) {
  // One loop: the uploads and the list share it.
  Relay relay(Relay::DefaultOptions(), 1);
  constexpr int kUploads = 6;
  constexpr std::size_t kBody = 16 << 20;
  constexpr std::size_t kPiece = 64 << 10;
  const std::string piece(kPiece, 'u');

  std::atomic<int> heads{0};     // uploads that sent their head
  std::atomic<int> finished{0};  // uploads that sent their whole body
  std::vector<std::thread> uploaders;
  for (int i = 0; i < kUploads; ++i) {
    uploaders.emplace_back([&] {
      Conn conn(relay.port());
      conn.Send("POST /upload HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                std::to_string(kBody) + "\r\n\r\n");
      // The bodies start together.
      ++heads;
      while (heads.load() < kUploads) std::this_thread::yield();
      for (std::size_t sent = 0; sent < kBody; sent += kPiece) conn.Send(piece);
      ++finished;
      conn.Read();
    });
  }
  // The bodies stream (their bytes are taken from the budget as they come).
  const bool streaming = Eventually(
      [&] { return relay.body_budget().in_use() >= kUploads * kPiece; });
  EXPECT_TRUE(streaming) << relay.body_budget().in_use();

  Conn list(relay.port());
  const Reply reply =
      list.RoundTrip("GET /clients HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(reply.result_int(), 200);
  // Answered before the uploads could send all their bytes.
  EXPECT_LT(finished.load(), kUploads);
  for (std::thread& t : uploaders) t.join();
}

}  // namespace
}  // namespace tolvaren::testing
