// The whole deployment on loopback with real, unmodified peers: node exporter
// is scraped by Prometheus through the relay and one client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/client/e2e_support.h"

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using testing::FreePort;
using testing::HttpGet;
using testing::Process;
using testing::Targets;

// How long Prometheus gets to see a change: discovery and scrapes run every
// second or two, so this is generous.
constexpr auto kSettle = 60s;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(d_.Ready(&why)) << why;
    relay_port_ = FreePort();
    node_port_ = FreePort();
    prometheus_port_ = FreePort();

    d_.StartNodeExporter("127.0.0.1", node_port_);
    // The relay gives up on a scrape before Prometheus does, so that a scrape
    // no client takes ends with the relay's own error reply.
    relay_ = &d_.StartRelay(relay_port_, "relay", {"--scrape.max-timeout=1s"});
    StartClient();
    prometheus_ = &d_.StartPrometheus(
        prometheus_port_,
        testing::PrometheusConfig({testing::RelayJob(
            "node", "http://127.0.0.1:" + std::to_string(relay_port_),
            node_port_)}),
        "prometheus");
  }

  void TearDown() override {
    EXPECT_EQ(d_.Ended(), std::vector<std::string>{}) << "ended on their own";
    d_.dump_logs = HasFailure();
  }

  void StartClient() {
    client_ = &d_.StartClient(
        "localhost", {"http://127.0.0.1:" + std::to_string(relay_port_)});
  }

  // Prometheus's view of the one target, once its health is `health`.
  std::optional<testing::Target> waitForTarget(const std::string& health) {
    Targets last;
    if (testing::WaitForTargets(
            prometheus_port_,
            [&](const Targets& t) {
              return t.size() == 1 && t[0].health == health;
            },
            kSettle, &last)) {
      return last[0];
    }
    last_targets_ = Describe(last);
    return std::nullopt;
  }

  // Whether the query has a non-empty result, within the settle time.
  bool waitForSeries(const std::string& query) {
    return testing::WaitForSeries(prometheus_port_, query, kSettle);
  }

  testing::Deployment d_;
  unsigned short relay_port_ = 0, node_port_ = 0, prometheus_port_ = 0;
  Process *relay_ = nullptr, *client_ = nullptr, *prometheus_ = nullptr;
  std::string last_targets_;
};

TEST_F(EndToEndTest, PrometheusScrapesNodeExporterThroughRelayAndClient) {
  auto up = waitForTarget("up");
  ASSERT_TRUE(up) << "target not up within " << kSettle.count()
                  << "s; Prometheus says: " << last_targets_;
  EXPECT_EQ(up->instance, "localhost:" + std::to_string(node_port_));
  EXPECT_TRUE(
      waitForSeries("node_memory_MemTotal_bytes%7Binstance%3D%22localhost%3A" +
                    std::to_string(node_port_) + "%22%7D"))
      << "no node exporter samples";
}

TEST_F(EndToEndTest, TargetGoesDownWithoutItsClientAndComesBack) {
  ASSERT_TRUE(waitForTarget("up")) << "never up: " << last_targets_;

  d_.Stop(*client_);
  auto down = waitForTarget("down");
  ASSERT_TRUE(down) << "target not down without its client: " << last_targets_;
  // The relay answers the scrape itself when no client takes it.
  EXPECT_THAT(down->last_error,
              ::testing::HasSubstr("server returned HTTP status 500"));
  EXPECT_TRUE(relay_->Running());
  EXPECT_TRUE(prometheus_->Running());

  StartClient();
  EXPECT_TRUE(waitForTarget("up")) << "not back up: " << last_targets_;
}

}  // namespace
}  // namespace tolvaren::client
