#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/connection_pool.h"
#include "client/metrics.h"
#include "client/relay_client.h"
#include "client/relay_url.h"
#include "client/scrape_policy.h"
#include "client/scraper.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace tolvaren::client {

/// What the poll loop needs to know; the tunables have the values the
/// program uses, tests shorten them.
struct PollerConfig {
  std::vector<RelayUrl> relays;    // each is polled; one at least
  std::vector<std::string> fqdns;  // each is polled for; one at least
  ScrapePolicy policy = {};
  // Where the loops count what they do; outlives the Poller. Without one the
  // Poller counts into its own.
  Metrics* metrics = nullptr;
  // Makes the connections to https relays; outlives the Poller. Needed when
  // a relay is https.
  ReloadingTlsContext* tls = nullptr;
  Duration retry_initial = std::chrono::milliseconds(500);
  Duration retry_max = std::chrono::seconds(30);
  // Timeout of a scrape whose request names none, and the most any may take.
  Duration default_timeout = std::chrono::seconds(15);
  Duration max_timeout = std::chrono::minutes(5);
  // Scrapes performed at once for one relay (per relay, so that pushes stuck
  // on one relay hold up no other); as many more wait for a free slot, and
  // beyond that the relay's loop takes no new ones.
  int max_in_flight = 64;
  // The most bytes of a push body (head and page) that the relay accepts.
  std::uint64_t max_body = 64 * 1024 * 1024;
  // A poll that the relay held this long was accepted: the backoff starts
  // over.
  Duration poll_held = std::chrono::seconds(1);
};

/// The client's life: keeps a poll open with every relay for scrape requests
/// addressed to each of its FQDNs, starts a task per request that performs
/// the scrape and pushes the response to the relay it came from, and polls
/// that relay again at once. Each relay and name has a loop of its own with
/// its own backoff, and each relay its own connections and slots, so a relay
/// that is down or slow holds up no other; its failure and its recovery are
/// logged once each. Connections to the relays
/// and to scraped hosts are kept open between exchanges. Made once by main
/// (or a test) and outlives the tasks it starts; Run is spawned once, on a
/// strand.
class Poller {
 public:
  Poller(boost::asio::any_io_executor executor, PollerConfig config,
         const platform::log::Logger& logger);

  /// Polls until the executor stops or Stop is called; every relay's loop
  /// has ended when it returns. An exception in a loop is logged and the
  /// loop carries on after a backoff.
  boost::asio::awaitable<void> Run();
  /// Ends each relay's loop after its current poll; scrapes in flight finish
  /// on their own.
  void Stop() { stopped_ = true; }
  /// The TLS handshakes with the `i`th relay so far.
  RelayTls::Handshakes TlsHandshakes(std::size_t i) const {
    return relays_.at(i)->client.TlsHandshakes();
  }
  /// What the loops count into: the config's, or the Poller's own.
  Metrics& metrics() { return metrics_; }
  /// Scrapes taken and not yet pushed (or given up), over every relay.
  int InFlight() const {
    int n = 0;
    for (const auto& relay : relays_) n += relay->tasks.load();
    return n;
  }

 private:
  // One relay: its connections and the scrapes it handed out that are not
  // pushed yet. Lives as long as the Poller.
  struct Relay {
    Relay(const RelayUrl& url, ReloadingTlsContext* tls,
          prometheus::Gauge& connected, int loops)
        : client(url, tls),
          name(url.text),
          connected(connected),
          unconnected(loops) {}
    RelayClient client;
    const std::string name;     // in log lines, password masked
    std::atomic<int> tasks{0};  // scrapes taken and not yet pushed
    std::atomic<int> busy{0};   // of them, those performed now
    // 1 while none of the relay's loops is unconnected.
    prometheus::Gauge& connected;
    std::mutex connected_mu;
    int unconnected;  // guarded by connected_mu
  };
  struct LoopState;

  boost::asio::awaitable<void> pollLoop(Relay& relay, const std::string& fqdn,
                                        std::uint64_t seed);
  boost::asio::awaitable<void> pollOnce(Relay& relay, LoopState& state);
  // Runs a task for one scrape on a strand of its own, so the loop can poll
  // again at once: performs `request` against `target`, or, without a
  // target, pushes `refusal`.
  void startTask(Relay& relay, ScrapeRequest request,
                 std::optional<protocol::ScrapeTarget> target, Refusal refusal);
  boost::asio::awaitable<void> handleScrape(
      Relay& relay, ScrapeRequest request,
      std::optional<protocol::ScrapeTarget> target, Refusal refusal,
      Deadline deadline);
  // Performs the scrape once it has a slot, and pushes what came of it.
  boost::asio::awaitable<void> scrapeAndPush(
      Relay& relay, const ScrapeRequest& request,
      const protocol::ScrapeTarget& target, Deadline received,
      Deadline deadline, const std::string& timeout_text,
      Duration push_timeout);
  // Pushes a plain-text error response for the scrape.
  boost::asio::awaitable<void> pushError(Relay& relay,
                                         const ScrapeRequest& request,
                                         unsigned status, std::string text,
                                         const std::string& timeout_text,
                                         Duration push_timeout);
  void logPushed(Relay& relay, const ScrapeRequest& request, unsigned status,
                 const std::optional<platform::Error>& err,
                 std::chrono::steady_clock::time_point started);
  boost::asio::awaitable<void> sleep(Duration d);
  // Records whether one of the relay's loops reaches it.
  void markConnected(Relay& relay, LoopState& state, bool connected);

  boost::asio::any_io_executor executor_;
  const PollerConfig config_;
  std::unique_ptr<Metrics> own_metrics_;  // when the config brings none
  Metrics& metrics_;
  const platform::log::Logger& logger_;
  std::vector<std::unique_ptr<Relay>> relays_;
  // Scrapes usually go to one exporter, or a few, at the scrape interval.
  ConnectionPool targets_{8};
  std::atomic<bool> stopped_{false};
  const std::uint64_t seed_ = std::random_device{}();
};

}  // namespace tolvaren::client
