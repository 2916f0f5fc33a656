// The orderly stop answers everyone: scrapes still waiting when the grace
// ends get 503, and pushes that no scrape can take fail at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "tests/proxy/coordinator_peer.h"
#include "tests/proxy/relay_harness.h"
#include "tests/testing/run_until.h"

namespace tolvaren::testing {
namespace {

std::future<Reply> RoundTripAsync(unsigned short port, std::string raw) {
  return std::async(std::launch::async, [port, raw] {
    Conn conn(port);
    return conn.RoundTrip(raw);
  });
}

TEST(Stop, ScrapesStillWaitingWhenTheGraceEndsGet503) {
  Relay relay;
  Conn poller(relay.port());
  poller.Send(Post("/poll", "node1"));
  ASSERT_TRUE(Eventually([&] {
    return CoordinatorPeer::PollsWaiting(relay.coordinator(), "node1") == 1;
  }));
  auto scrape = RoundTripAsync(
      relay.port(),
      "GET http://node1:9100/metrics HTTP/1.1\r\nHost: node1:9100\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 60\r\n\r\n");
  // The client has the scrape and will never push.
  ASSERT_EQ(HeaderOf(poller.Read().body(), "Id").size(), 36u);

  std::atomic<bool> stopped{false};
  relay.BeginStop(std::chrono::milliseconds(200), stopped);
  const Reply reply = scrape.get();
  EXPECT_EQ(reply.result_int(), 503);
  EXPECT_NE(reply.body().find("relay is stopping"), std::string::npos)
      << reply.body();
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
}

// A push for an ID that no scrape waits for, begun before the stop or during
// it, is refused at once instead of holding the stop for its grace.
TEST(Stop, PushesThatNoScrapeCanTakeFailAtOnce) {
  const std::string push =
      Post("/push",
           "HTTP/1.1 200 OK\r\nId: 7f3e1c2a-0000-4000-8000-000000000000\r\n"
           "X-Prometheus-Scrape-Timeout-Seconds: 600\r\n"
           "Content-Length: 5\r\n\r\nup 1\n");
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "pushed before the stop" : "pushed during the stop");
    Relay relay;
    std::atomic<bool> stopped{false};
    std::future<Reply> pushed;
    if (before) {
      pushed = RoundTripAsync(relay.port(), push);
      ASSERT_TRUE(Eventually([&] {
        return CoordinatorPeer::Responses(relay.coordinator()) == 1;
      }));
      relay.BeginStop(std::chrono::hours(1), stopped);
    } else {
      relay.BeginStop(std::chrono::hours(1), stopped);
      ASSERT_TRUE(Eventually([&] { return relay.coordinator().Stopping(); }));
      pushed = RoundTripAsync(relay.port(), push);
    }
    const Reply reply = pushed.get();
    EXPECT_EQ(reply.result_int(), 500);
    EXPECT_EQ(reply.body(), "Error pushing: relay is stopping\n");
    // Nothing is left for the stop to wait for.
    EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
  }
}

}  // namespace
}  // namespace tolvaren::testing
