#include "proxy/client_registry.h"

#include <gtest/gtest.h>
#include <prometheus/gauge.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/proxy/clients_gauge.h"

namespace tolvaren {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

class ClientRegistryTest : public ::testing::Test {
 protected:
  // Moves the clock to `since_start` after an arbitrary start.
  void At(std::chrono::nanoseconds since_start) { now = kStart + since_start; }
  void SeenAt(std::chrono::nanoseconds since_start, const std::string& fqdn) {
    At(since_start);
    clients.Seen(fqdn);
  }
  // What a pass at that time did, as "deleted remaining".
  std::string PassAt(std::chrono::nanoseconds since_start) {
    At(since_start);
    const ClientRegistry::Pass pass = clients.Expire();
    return std::to_string(pass.deleted) + " " + std::to_string(pass.remaining);
  }
  List Listed() {
    List fqdns = clients.Known();
    std::sort(fqdns.begin(), fqdns.end());
    return fqdns;
  }

  static constexpr ClientRegistry::TimePoint kStart{1000h};
  ClientRegistry::TimePoint now = kStart;
  testing::ClientsGauge clients_gauge;
  prometheus::Gauge& gauge = clients_gauge.gauge;
  ClientRegistry clients{5min, gauge, [this] { return now; }};
};

TEST_F(ClientRegistryTest, ListsRecentClientsAndTheGaugeCountsUntilExpiry) {
  EXPECT_EQ(gauge.Value(), 0);
  for (const char* fqdn : {"a", "b", "c", "a", ""}) clients.Seen(fqdn);
  EXPECT_EQ(gauge.Value(), 4);
  EXPECT_EQ(Listed(), (List{"", "a", "b", "c"}));

  SeenAt(4min + 59s, "d");
  EXPECT_EQ(Listed(), (List{"", "a", "b", "c", "d"}));
  EXPECT_EQ(PassAt(4min + 59s), "0 5");
  EXPECT_EQ(gauge.Value(), 5);

  At(5min + 1s);
  EXPECT_EQ(Listed(), (List{"d"}));
  EXPECT_EQ(gauge.Value(), 5);  // stale, still counted until a pass
  EXPECT_EQ(PassAt(5min + 1s), "4 1");
  EXPECT_EQ(gauge.Value(), 1);

  // Exactly at the cutoff: neither listed nor removed.
  At(4min + 59s + 5min);
  EXPECT_EQ(Listed(), List{});
  EXPECT_EQ(PassAt(4min + 59s + 5min), "0 1");
  EXPECT_EQ(gauge.Value(), 1);

  // A poll of a removed client makes a new entry.
  clients.Seen("a");
  EXPECT_EQ(Listed(), List{"a"});
  EXPECT_EQ(gauge.Value(), 2);
}

// A pass removes few clients one by one and many in one sweep; both must go by
// each client's latest poll, whatever order the polls came in.
TEST_F(ClientRegistryTest, ExpiryGoesByEachClientsLatestPoll) {
  const List many = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
  SeenAt(0s, "a");
  SeenAt(0s, "b");
  SeenAt(1min, "c");
  SeenAt(2min, "a");  // now behind b and c
  for (const auto& fqdn : many) SeenAt(3min, fqdn);

  EXPECT_EQ(PassAt(5min + 30s), "1 10");
  EXPECT_EQ(PassAt(6min + 30s), "1 9");
  EXPECT_EQ(Listed().front(), "a");
  EXPECT_EQ(PassAt(7min + 30s), "1 8");
  EXPECT_EQ(Listed(), many);

  // A clock that steps back still files each poll by its time.
  SeenAt(8min, "late");
  SeenAt(7min + 59s, "early");
  EXPECT_EQ(PassAt(12min + 59s + 500ms), "9 1");
  EXPECT_EQ(Listed(), List{"late"});
  EXPECT_EQ(PassAt(13min + 1s), "1 0");
  EXPECT_EQ(gauge.Value(), 0);
}

// The registry is split into shards, each with its own seen order: a pass
// must find the expired clients of every shard, whether it removes a few of a
// shard's entries or most of them.
TEST_F(ClientRegistryTest, ExpiryOfManyClientsKeepsExactlyTheRecentOnes) {
  // Enough per shard that a pass removing most of a shard also shrinks its
  // table, which must keep what it keeps.
  constexpr int kClients = 10000;
  for (int i = 0; i < kClients; ++i) {
    SeenAt(i * 10ms, "host-" + std::to_string(i));
  }
  EXPECT_EQ(gauge.Value(), kClients);
  struct Pass {
    std::chrono::nanoseconds at;  // since the first poll
    int first_kept;
  };
  // A few of each shard's entries go, then most of them, then all.
  for (const Pass& pass :
       {Pass{5min + 10s + 5ms, 1001}, Pass{5min + 90s + 5ms, 9001},
        Pass{5min + 100s, kClients}}) {
    SCOPED_TRACE(pass.first_kept);
    const int before = static_cast<int>(gauge.Value());
    EXPECT_EQ(PassAt(pass.at),
              std::to_string(before - (kClients - pass.first_kept)) + " " +
                  std::to_string(kClients - pass.first_kept));
    List expected;
    for (int i = pass.first_kept; i < kClients; ++i) {
      expected.push_back("host-" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listed(), expected);
    EXPECT_EQ(gauge.Value(), kClients - pass.first_kept);
  }
}

}  // namespace
}  // namespace tolvaren
