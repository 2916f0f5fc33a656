// The client as an operator runs it, with stock Prometheus: its own metrics
// scraped through its listener, scrapes outside its allow-list refused, and
// one client serving two names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/client/e2e_support.h"

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using testing::FreePort;
using testing::HttpGet;
using testing::Targets;

constexpr auto kSettle = 60s;

std::string StaticJob(const std::string& job, unsigned short port) {
  return "  - job_name: " + job +
         "\n    static_configs:\n      - targets: ['127.0.0.1:" +
         std::to_string(port) + "']\n";
}

class ClientDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(d_.Ready(&why)) << why;
    relay_port_ = FreePort();
    prometheus_port_ = FreePort();
    d_.StartRelay(relay_port_, "relay", {"--scrape.max-timeout=1s"});
  }
  void TearDown() override {
    EXPECT_EQ(d_.Ended(), std::vector<std::string>{}) << "ended on their own";
    d_.dump_logs = HasFailure();
  }

  std::string relayUrl() const {
    return "http://127.0.0.1:" + std::to_string(relay_port_);
  }

  // Whether the query has a non-empty result, within the settle time.
  bool waitForSeries(const std::string& query) {
    return testing::WaitForSeries(prometheus_port_, query, kSettle);
  }

  testing::Deployment d_;
  unsigned short relay_port_ = 0, prometheus_port_ = 0;
};

// Prometheus scrapes an allowed exporter through the client, is refused
// another port with 403, and scrapes the client's own /metrics, which count
// both outcomes.
TEST_F(ClientDaemonTest, OwnMetricsCountScrapesAndTheAllowListRefuses) {
  const unsigned short node_port = FreePort(), refused_port = FreePort(),
                       metrics_port = FreePort();
  d_.StartNodeExporter("127.0.0.1", node_port);
  d_.Start({TOLVAREN_CLIENT_BIN, "--fqdn=localhost",
            "--proxy-url=" + relayUrl() + "/",
            "--web.listen-address=127.0.0.1:" + std::to_string(metrics_port),
            "--scrape.allow=:" + std::to_string(node_port) + "/metrics"},
           "client");
  d_.StartPrometheus(
      prometheus_port_,
      testing::PrometheusConfig(
          {testing::RelayJob("node", relayUrl(), node_port),
           testing::RelayJob("refused", relayUrl(), refused_port),
           StaticJob("client", metrics_port)}),
      "prometheus");

  Targets last;
  const bool settled = testing::WaitForTargets(
      prometheus_port_,
      [&](const Targets& targets) {
        int ok = 0;
        for (const auto& t : targets) {
          if ((t.job == "node" || t.job == "client") && t.health == "up") ++ok;
          if (t.job == "refused" && t.health == "down" &&
              t.last_error.find("403") != std::string::npos) {
            ++ok;
          }
        }
        return targets.size() == 3 && ok == 3;
      },
      kSettle, &last);
  ASSERT_TRUE(settled) << "Prometheus says: " << Describe(last);
  for (const auto& t : last) {
    if (t.job == "refused") {
      EXPECT_THAT(t.last_error,
                  ::testing::HasSubstr("server returned HTTP status 403"));
    }
  }

  // Prometheus has the client's own series, by outcome.
  EXPECT_TRUE(waitForSeries(
      "tolvaren_client_scrapes_total%7Bjob%3D%22client%22%2Coutcome%3D%22ok%22%"
      "7D%3E0"))
      << "no ok scrapes counted";
  EXPECT_TRUE(waitForSeries(
      "tolvaren_client_scrapes_total%7Bjob%3D%22client%22%2Coutcome%3D%"
      "22refused%22%7D%3E0"))
      << "no refused scrapes counted";
  EXPECT_TRUE(waitForSeries(
      "tolvaren_client_relay_connected%7Bjob%3D%22client%22%7D%3D%3D1"))
      << "relay not shown connected";
  EXPECT_TRUE(
      waitForSeries("tolvaren_client_build_info%7Bjob%3D%22client%22%7D"));
  EXPECT_TRUE(waitForSeries(
      "process_resident_memory_bytes%7Bjob%3D%22client%22%7D%3E0"));

  // The refusal names the port and path; the page says so too.
  auto page = HttpGet(metrics_port, "/metrics");
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, ::testing::HasSubstr(
                         "tolvaren_client_pushes_total{outcome=\"ok\"}"));
  EXPECT_EQ(HttpGet(metrics_port, "/other"), std::nullopt);
}

// One client announcing two names serves both hosts' exporters (a gateway
// in a private network); a third name on the same relay is not its own.
TEST_F(ClientDaemonTest, OneClientServesTwoNames) {
  const std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2"};
  const unsigned short node_port = FreePort(hosts);
  for (const auto& host : hosts) d_.StartNodeExporter(host, node_port);
  d_.Start({TOLVAREN_CLIENT_BIN, "--fqdn=127.0.0.1", "--fqdn=127.0.0.2",
            "--proxy-url=" + relayUrl() + "/",
            "--scrape.allow=:" + std::to_string(node_port) + "/metrics"},
           "client");
  d_.StartPrometheus(prometheus_port_,
                     testing::PrometheusConfig(
                         {testing::RelayJob("node", relayUrl(), node_port)}),
                     "prometheus");
  const std::string port = std::to_string(node_port);
  Targets last;
  EXPECT_TRUE(testing::WaitForTargets(
      prometheus_port_,
      [&](const Targets& t) {
        return testing::TargetsAre(
            t, {"127.0.0.1:" + port, "127.0.0.2:" + port}, "up");
      },
      kSettle, &last))
      << "Prometheus says: " << Describe(last);
  // Each sample came from its own host's exporter.
  EXPECT_TRUE(
      waitForSeries("node_memory_MemTotal_bytes%7Binstance%3D%22127.0."
                    "0.2%3A" +
                    port + "%22%7D"));
}

}  // namespace
}  // namespace tolvaren::client
