#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "client/connection_pool.h"
#include "client/relay_client.h"
#include "client/relay_url.h"
#include "client/scrape_request.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace tolvaren::client {

/// What the poll loop needs to know; the tunables have the values the
/// program uses, tests shorten them.
struct PollerConfig {
  RelayUrl relay;
  std::string fqdn;
  Duration retry_initial = std::chrono::milliseconds(500);
  Duration retry_max = std::chrono::seconds(30);
  // Timeout of a scrape whose request names none, and the most any may take.
  Duration default_timeout = std::chrono::seconds(15);
  Duration max_timeout = std::chrono::minutes(5);
  // Scrapes in flight beyond which the loop stops taking new ones.
  int max_in_flight = 64;
};

/// The client's life: polls the relay for scrape requests addressed to its
/// FQDN, starts a task per request that performs the scrape and pushes the
/// response, and polls again at once. Retries a failing relay with backoff.
/// Connections to the relay and to scraped hosts are kept open between
/// exchanges. Made once by main (or a test) and outlives the tasks it
/// starts; Run is spawned once, on a strand.
class Poller {
 public:
  Poller(boost::asio::any_io_executor executor, PollerConfig config,
         const platform::log::Logger& logger);

  /// Polls until the executor stops or Stop is called.
  boost::asio::awaitable<void> Run();
  /// Ends Run after its current poll; scrapes in flight finish on their own.
  void Stop() { stopped_ = true; }
  /// Scrapes taken and not yet pushed (or given up).
  int InFlight() const { return in_flight_.load(); }

 private:
  // Runs handleScrape on a strand of its own, so the loop can poll again at
  // once.
  void startScrape(ScrapeRequest request);
  boost::asio::awaitable<void> handleScrape(ScrapeRequest request);
  boost::asio::awaitable<void> sleep(Duration d);

  boost::asio::any_io_executor executor_;
  const PollerConfig config_;
  const platform::log::Logger& logger_;
  RelayClient relay_;
  // Scrapes usually go to one exporter, or a few, at the scrape interval.
  ConnectionPool targets_{8};
  std::atomic<int> in_flight_{0};
  std::atomic<bool> stopped_{false};
  const std::uint64_t seed_ = std::random_device{}();
};

}  // namespace tolvaren::client
