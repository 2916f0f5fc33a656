// Replies that their peers do not read: the bytes they carry stay counted
// against the body budget until the reply is written or abandoned (a pushed
// page instead waits in its push, which streams), and the write timeout
// abandons them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/proxy/coordinator_peer.h"
#include "tests/proxy/relay_harness.h"
#include "tests/testing/loopback_socket.h"
#include "tests/testing/run_until.h"

namespace tolvaren::testing {
namespace {

// A loopback connection with a tiny receive window, so that a large reply
// stays with the relay while nothing here reads it.
class SlowReader : public LoopbackSocket {
 public:
  explicit SlowReader(unsigned short port) : LoopbackSocket(port, 4096) {}
};

// A request with a body sized to the budget, which the relay refuses while
// the unread reply holds its bytes (and else reads whole, then answers 404).
std::string NextBody(std::size_t size) {
  return Post("/nothing", std::string(size, 'x'));
}

constexpr std::size_t kBody = 16 << 20;
constexpr std::uint64_t kBudget = 32 << 20;
constexpr std::size_t kNext = 20 << 20;  // fits the budget, not beside kBody

enum class Path { kScrapeReply, kPollReply };

struct Case {
  Path path;
  bool write_timeout;
};

class UnreadReplyTest : public ::testing::TestWithParam<Case> {};

// The reply that carries kBody bytes is on its way to a SlowReader that reads
// nothing: a pushed page to its scrape, or a scrape's body to its poll. A
// pushed page that large passes through as it arrives, so it holds nothing
// of the budget: its push waits instead, until the page is through or its
// reply given up.
TEST_P(UnreadReplyTest, HoldsTheBudgetUntilWrittenOrAbandoned) {
  const Case c = GetParam();
  Options options = Relay::DefaultOptions();
  options.body_budget = kBudget;
  options.write_timeout = c.write_timeout ? std::chrono::milliseconds(300)
                                          : std::chrono::seconds(0);
  options.log_level = platform::log::Level::kDebug;
  Relay relay(options);
  const std::string page(kBody, 'p');

  std::unique_ptr<SlowReader> reader;  // the one that does not read
  std::thread push;
  std::optional<Reply> pushed;
  std::atomic<bool> answered{false};  // the push, before `pushed` is read
  if (c.path == Path::kScrapeReply) {
    Conn poller(relay.port());
    poller.Send(Post("/poll", "node1"));
    ASSERT_TRUE(Eventually([&] {
      return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
    }));
    reader = std::make_unique<SlowReader>(relay.port());
    reader->Send(
        "GET http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n"
        "X-Prometheus-Scrape-Timeout-Seconds: 30\r\n\r\n");
    const std::string id = HeaderOf(poller.Read().body(), "Id");
    ASSERT_EQ(id.size(), 36u);
    push = std::thread([&, id] {
      Conn pusher(relay.port());
      pushed = pusher.RoundTrip(Post(
          "/push", "HTTP/1.1 200 OK\r\nId: " + id + "\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\n\r\n" + page));
      answered = true;
    });
  } else {
    reader = std::make_unique<SlowReader>(relay.port());
    reader->Send(Post("/poll", "node1"));
    ASSERT_TRUE(Eventually([&] {
      return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
    }));
    // The scrape gives up while its body is still in the poll's reply.
    Conn prometheus(relay.port());
    const Reply scraped = prometheus.RoundTrip(
        "POST http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n"
        "X-Prometheus-Scrape-Timeout-Seconds: 0.5\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page);
    EXPECT_EQ(scraped.result_int(), 500);
  }

  if (c.path == Path::kScrapeReply) {
    if (!c.write_timeout) {
      // The page waits in its push: the budget is free for other bodies.
      EXPECT_EQ(relay.body_budget().in_use(), 0u);
      Conn next(relay.port());
      EXPECT_EQ(next.RoundTrip(NextBody(kNext)).result_int(), 404);
      EXPECT_FALSE(answered);
      const std::string got = reader->Read(page.size());
      EXPECT_GE(got.size(), page.size());
      push.join();
      ASSERT_TRUE(pushed);
      EXPECT_EQ(pushed->result_int(), 200);
    } else {
      // Given up with nothing read: the push is answered with why, the
      // scrape's connection is cut short, and a debug line says so.
      push.join();
      ASSERT_TRUE(pushed);
      EXPECT_EQ(pushed->result_int(), 500);
      EXPECT_EQ(pushed->body(),
                "Error pushing: the scrape's reply was given up before the end "
                "of the page\n");
      EXPECT_LT(reader->Read().size(), page.size());
      EXPECT_TRUE(
          relay.log.WaitFor("Reply abandoned: the peer stopped reading"));
    }
  } else if (!c.write_timeout) {
    // The handler that took the body has returned; the reply still holds it.
    EXPECT_GE(relay.body_budget().in_use(), kBody);
    Conn next(relay.port());
    const Reply refused = next.RoundTrip(NextBody(kNext));
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused.body(),
              "503 Service Unavailable: too many request bodies in flight\n");
    // Read at last, the reply gives its bytes back.
    const std::string got = reader->Read(page.size());
    EXPECT_GE(got.size(), page.size());
    ASSERT_TRUE(Eventually([&] { return relay.body_budget().in_use() == 0; }))
        << relay.body_budget().in_use();
  } else {
    // Given up with nothing read: the bytes go back, the connection is cut
    // short, and a debug line says so.
    ASSERT_TRUE(Eventually([&] { return relay.body_budget().in_use() == 0; }))
        << relay.body_budget().in_use();
    EXPECT_LT(reader->Read().size(), page.size());
    EXPECT_TRUE(relay.log.WaitFor("Reply abandoned: the peer stopped reading"));
  }
  Conn next(relay.port());
  EXPECT_EQ(next.RoundTrip(NextBody(kNext)).result_int(), 404);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadReplyTest,
    ::testing::Values(Case{Path::kScrapeReply, false},
                      Case{Path::kScrapeReply, true},
                      Case{Path::kPollReply, false},
                      Case{Path::kPollReply, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.path == Path::kScrapeReply ? "Scrape"
                                                               : "Poll") +
             (info.param.write_timeout ? "ReplyCut" : "ReplyRead");
    });

// A list of clients sent as it is encoded, to a peer that reads none of it:
// the write timeout gives it up part way, and the relay serves others
// meanwhile and after.
TEST(UnreadClientList, IsAbandonedAtTheWriteTimeout) {
  Options options = Relay::DefaultOptions();
  options.write_timeout = std::chrono::milliseconds(300);
  options.log_level = platform::log::Level::kDebug;
  Relay relay(options);
  for (int i = 0; i < 100000; ++i) {
    relay.coordinator().registry().Seen("node-" + std::to_string(i) +
                                        ".a-long-enough-domain.example.net");
  }
  const std::string get = "GET /clients HTTP/1.1\r\nHost: r\r\n\r\n";
  SlowReader reader(relay.port());
  reader.Send(get);
  Conn other(relay.port());
  const Reply whole = other.RoundTrip(get);
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_TRUE(relay.log.WaitFor("Reply abandoned: the peer stopped reading"));
  EXPECT_LT(reader.Read().size(), whole.body().size());
  EXPECT_EQ(other.RoundTrip(get).body(), whole.body());
}

// A push paced so that the relay reads all it has before its scrape's reply
// stalls, then fills the window while the relay waits on that reply: once the
// reply is given up, the relay reads the rest and answers, though no new
// input comes to wake it.
TEST(UnreadReply, APacedPushIsAnsweredOnceItsScrapeIsGivenUp) {
  Options options = Relay::DefaultOptions();
  options.write_timeout = std::chrono::milliseconds(500);
  Relay relay(options);
  Conn poller(relay.port());
  poller.Send(Post("/poll", "node1"));
  ASSERT_TRUE(Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
  }));
  SlowReader prometheus(relay.port());
  prometheus.Send(
      "GET http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 30\r\n\r\n");
  const std::string id = HeaderOf(poller.Read().body(), "Id");
  ASSERT_EQ(id.size(), 36u);

  SlowReader pusher(relay.port());
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(pusher.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  constexpr std::size_t kPage = 32 << 20;
  const std::string inner = "HTTP/1.1 200 OK\r\nId: " + id +
                            "\r\nContent-Length: " + std::to_string(kPage) +
                            "\r\n\r\n";
  pusher.Send("POST /push HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
              std::to_string(inner.size() + kPage) + "\r\n\r\n" + inner);
  const std::string piece(16 << 10, 'p');
  for (std::size_t sent = 0; sent < kPage; sent += piece.size()) {
    ASSERT_TRUE(pusher.Send(piece)) << "the relay stopped reading at " << sent;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::string reply = pusher.Read(1);
  EXPECT_NE(reply.find("HTTP/1.1 500 "), std::string::npos) << reply;
}

}  // namespace
}  // namespace tolvaren::testing
