// The deployments past one relay, with stock Prometheus and node exporter:
// an HA pair of relays, Prometheus servers sharding one relay's clients, and
// clients sharded over relays. Each host is a loopback address with a node
// exporter bound to it and a client whose FQDN is that address, so no name
// needs to resolve.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/poller.h"
#include "tests/client/e2e_support.h"

namespace tolvaren::client {
namespace {

using namespace std::chrono_literals;
using testing::ActiveTargets;
using testing::Describe;
using testing::FreePort;
using testing::PrometheusConfig;
using testing::RelayJob;
using testing::Targets;
using testing::TargetsAre;
using testing::WaitForTargets;

const std::vector<std::string> kHosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                         "127.0.0.5"};
// Start-up of a dozen processes on a busy machine, then discovery and a
// scrape; generous.
constexpr auto kSettle = 60s;

std::string relayUrl(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

Targets only(const Targets& targets, const std::string& job) {
  Targets out;
  for (const auto& t : targets)
    if (t.job == job) out.push_back(t);
  return out;
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(d_.Ready(&why)) << why;
    exporter_port_ = FreePort(kHosts);
    ASSERT_NE(exporter_port_, 0) << "no port free on every host address";
    for (const auto& host : kHosts) d_.StartNodeExporter(host, exporter_port_);
  }

  void TearDown() override {
    EXPECT_EQ(d_.Ended(), std::vector<std::string>{}) << "ended on their own";
    d_.dump_logs = HasFailure();
  }

  // The instance label of each host's exporter.
  std::vector<std::string> instances(const std::vector<std::string>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts)
      out.push_back(h + ":" + std::to_string(exporter_port_));
    return out;
  }

  testing::Deployment d_;
  unsigned short exporter_port_ = 0;
};

// Relays A and B; every client polls both; P1 scrapes through A, P2 through
// B. A is killed and restarted on its port.
TEST_F(DeploymentTest, HaPairScrapesThroughEitherRelay) {
  const unsigned short a_port = FreePort(), b_port = FreePort();
  testing::Process& a = d_.StartRelay(a_port, "relay-a");
  d_.StartRelay(b_port, "relay-b");
  std::vector<testing::Process*> clients;
  for (const auto& host : kHosts)
    clients.push_back(
        &d_.StartClient(host, {relayUrl(a_port), relayUrl(b_port)}));
  const unsigned short p1 = FreePort(), p2 = FreePort();
  d_.StartPrometheus(
      p1,
      PrometheusConfig({RelayJob("node", relayUrl(a_port), exporter_port_)}),
      "prometheus-1");
  d_.StartPrometheus(
      p2,
      PrometheusConfig({RelayJob("node", relayUrl(b_port), exporter_port_)}),
      "prometheus-2");
  const auto all = instances(kHosts);
  auto all_up = [&](const Targets& t) { return TargetsAre(t, all, "up"); };

  Targets last;
  ASSERT_TRUE(WaitForTargets(p1, all_up, kSettle, &last)) << Describe(last);
  ASSERT_TRUE(WaitForTargets(p2, all_up, kSettle, &last)) << Describe(last);

  // Without A, P1's scrapes fail; P2's go on through B, looked at each time
  // P1's are.
  const auto killed = std::chrono::steady_clock::now();
  d_.Stop(a);
  Targets p2_down;
  auto p1_down = [&](const Targets& t) {
    auto seen = ActiveTargets(p2);
    if (seen && !all_up(*seen) && p2_down.empty()) p2_down = *seen;
    return TargetsAre(t, all, "down");
  };
  ASSERT_TRUE(WaitForTargets(p1, p1_down, kSettle, &last)) << Describe(last);
  // Two more scrape intervals of P2 through B alone.
  auto p2_still_up = [&](const Targets& t) {
    if (!all_up(t) && p2_down.empty()) p2_down = t;
    return false;
  };
  WaitForTargets(p2, p2_still_up, 2 * testing::kScrapeInterval);
  EXPECT_TRUE(p2_down.empty())
      << "P2 lost targets while A was down: " << Describe(p2_down);

  // Restarted, A begins empty: each client polls it again after its current
  // backoff wait, which is at most the cap; P1 then needs a discovery
  // refresh, which Prometheus passes on to its scrapers at most every 5 s,
  // and a scrape (within its timeout). Five seconds more for start-up on a
  // busy machine.
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
                         PollerConfig{}.retry_max) +
                     testing::kDiscoveryRefresh + 5s +
                     testing::kScrapeInterval + testing::kScrapeTimeout + 5s;
  const auto restarted = std::chrono::steady_clock::now();
  d_.StartRelay(a_port, "relay-a");
  ASSERT_TRUE(WaitForTargets(p1, all_up, bound, &last))
      << "not up within " << bound.count() << "s: " << Describe(last);
  auto seconds = [](auto d) {
    return std::chrono::duration<double>(d).count();
  };
  std::cout << "A down " << seconds(restarted - killed)
            << "s; P1's targets up again "
            << seconds(std::chrono::steady_clock::now() - restarted)
            << "s after A restarted (bound " << bound.count() << "s)\n";
  auto p2_now = ActiveTargets(p2);
  ASSERT_TRUE(p2_now);
  EXPECT_TRUE(all_up(*p2_now)) << Describe(*p2_now);

  // Each client logged each outage of A once and its recovery once (a
  // client that started before A listened had one more of each).
  const std::string relay_a = "relay=" + relayUrl(a_port) + "/ ";
  for (testing::Process* client : clients) {
    int errors = 0, recoveries = 0;
    std::istringstream log(client->Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(relay_a) == std::string::npos) continue;
      if (line.find("level=error") != std::string::npos &&
          line.find("msg=\"Error polling:\"") != std::string::npos)
        ++errors;
      if (line.find("msg=\"Polling recovered\"") != std::string::npos)
        ++recoveries;
    }
    EXPECT_GE(recoveries, 1) << client->Log();
    EXPECT_EQ(errors, recoveries) << client->Log();
  }
}

// One relay; two Prometheus servers keep disjoint halves of its clients by
// hashmod of the FQDN.
TEST_F(DeploymentTest, PrometheusServersShardOneRelayByHashmod) {
  const unsigned short relay = FreePort();
  d_.StartRelay(relay, "relay");
  for (const auto& host : kHosts) d_.StartClient(host, {relayUrl(relay)});
  auto shard = [&](int n) {
    const std::string keep =
        "      - source_labels: [__address__]\n"
        "        modulus: 2\n"
        "        target_label: __tmp_shard\n"
        "        action: hashmod\n"
        "      - source_labels: [__tmp_shard]\n"
        "        regex: \"" +
        std::to_string(n) +
        "\"\n"
        "        action: keep\n";
    return PrometheusConfig(
        {RelayJob("node", relayUrl(relay), exporter_port_, keep)});
  };
  const unsigned short p1 = FreePort(), p2 = FreePort();
  d_.StartPrometheus(p1, shard(0), "prometheus-shard-0");
  d_.StartPrometheus(p2, shard(1), "prometheus-shard-1");

  // Together they scrape every host once. Neither half is empty for these
  // four names (the hash is the MD5 of the FQDN), so each server does work.
  Targets last, other;
  auto cover = [&](const Targets& t) {
    auto seen = ActiveTargets(p2);
    if (!seen) return false;
    other = *seen;
    Targets both = t;
    both.insert(both.end(), other.begin(), other.end());
    return !t.empty() && !other.empty() &&
           TargetsAre(both, instances(kHosts), "up");
  };
  EXPECT_TRUE(WaitForTargets(p1, cover, kSettle, &last))
      << "shard 0: " << Describe(last) << "shard 1: " << Describe(other);
}

// Clients split over two relays; one Prometheus job per relay.
TEST_F(DeploymentTest, ClientsShardedOverRelaysOneJobEach) {
  const unsigned short r1 = FreePort(), r2 = FreePort();
  d_.StartRelay(r1, "relay-1");
  d_.StartRelay(r2, "relay-2");
  const std::vector<std::string> first(kHosts.begin(), kHosts.begin() + 2);
  const std::vector<std::string> second(kHosts.begin() + 2, kHosts.end());
  for (const auto& host : first) d_.StartClient(host, {relayUrl(r1)});
  for (const auto& host : second) d_.StartClient(host, {relayUrl(r2)});
  const unsigned short p = FreePort();
  d_.StartPrometheus(
      p,
      PrometheusConfig({RelayJob("relay-1", relayUrl(r1), exporter_port_),
                        RelayJob("relay-2", relayUrl(r2), exporter_port_)}),
      "prometheus");

  Targets last;
  auto each_under_its_relay = [&](const Targets& t) {
    return t.size() == kHosts.size() &&
           TargetsAre(only(t, "relay-1"), instances(first), "up") &&
           TargetsAre(only(t, "relay-2"), instances(second), "up");
  };
  EXPECT_TRUE(WaitForTargets(p, each_under_its_relay, kSettle, &last))
      << Describe(last);
}

}  // namespace
}  // namespace tolvaren::client
