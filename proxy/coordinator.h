#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/log/logger.h"
#include "platform/sync/cancel_token.h"
#include "platform/sync/channel.h"
#include "proxy/client_registry.h"

namespace prometheus {
class Gauge;
}

namespace tolvaren {

/// The rendezvous of scrapes, polls and pushed results; it owns the registry
/// of known clients and runs its expiry pass on a timer. One per process,
/// made by NewCoordinator and shared by reference; safe across threads.
class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  /// The option values that the Coordinator reads.
  struct Timeouts {
    std::chrono::nanoseconds registration;    // --registration.timeout
    std::chrono::nanoseconds scrape_max;      // --scrape.max-timeout
    std::chrono::nanoseconds scrape_default;  // --scrape.default-timeout
  };
  using TimePoint = ClientRegistry::TimePoint;
  using Clock = ClientRegistry::Clock;
  using RequestPtr = std::shared_ptr<platform::http::Request>;
  using ResponsePtr = std::shared_ptr<platform::http::Response>;
  using TokenPtr = std::shared_ptr<platform::sync::CancelToken>;

  static constexpr std::chrono::nanoseconds kGcInterval =
      std::chrono::seconds(60);

  /// Makes the Coordinator and starts its expiry task on `ex`, the first pass
  /// `gc_interval` after now. `logger` and `clients` (the known-clients gauge)
  /// must outlive it; its waits hold it, so it lives while any party waits.
  static std::shared_ptr<Coordinator> NewCoordinator(
      boost::asio::any_io_executor ex, const platform::log::Logger& logger,
      const Timeouts& timeouts, prometheus::Gauge& clients, Clock clock = {},
      std::chrono::nanoseconds gc_interval = kGcInterval);

  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  /// Hands `request` to a poll of the client that its URL's host names and
  /// waits for the pushed response, until `token` fires (null: never).
  boost::asio::awaitable<platform::Result<ResponsePtr>> DoScrape(
      TokenPtr token, RequestPtr request);
  /// Records the client as seen, displaces its longest-waiting older poll and
  /// waits for a scrape request. Fails with "request is expired" when a newer
  /// poll displaces it, and with the token's error when `token` (the poll's
  /// connection; null: never) fires first, taking nothing.
  boost::asio::awaitable<platform::Result<RequestPtr>> WaitForScrapeInstruction(
      std::string fqdn, TokenPtr token);
  /// Delivers a pushed response to the scrape named by its `Id` header,
  /// waiting at most the response's own scrape timeout. Once the relay is
  /// stopping, a push that names no scrape in flight fails at once with
  /// kStopping, and so do those that waited for one when the stop began: no
  /// scrape can take them any more.
  boost::asio::awaitable<std::optional<platform::Error>> ScrapeResult(
      ResponsePtr response);
  /// The FQDN of the scrape in flight whose ID is `id`, from the moment its
  /// ID is made until DoScrape returns; nullopt for any other ID, and for
  /// every ID unless KeepScrapeFqdns was called. A push is checked against it
  /// before it is taken.
  std::optional<std::string> ScrapeFqdn(const std::string& id);
  /// Makes DoScrape record each scrape's FQDN for ScrapeFqdn: a lock and a
  /// table entry per scrape, which only a relay that binds pushes to client
  /// certificates needs. Call once, before any scrape.
  void KeepScrapeFqdns() { keep_scrape_fqdns_ = true; }
  /// The clients that polled within the registration timeout, in no order.
  std::vector<std::string> KnownClients() { return registry_.Known(); }
  /// The registry itself, for a listing that visits it without a copy.
  ClientRegistry& registry() { return registry_; }

  /// The time a scrape (or its push) may take: what its timeout field asks,
  /// within the relay's bounds. The one reading of the scrape timeouts.
  std::chrono::nanoseconds ScrapeTimeout(
      const platform::http::HeaderSet& headers) const;

  /// The error of polls and scrapes once the relay is stopping.
  static constexpr std::string_view kStopping = "relay is stopping";
  /// Begins the relay's orderly stop: from now on polls and scrapes fail at
  /// once with kStopping; every waiting poll is answered so, and every scrape
  /// still waiting for a poll fails (its token is cancelled). Scrapes that a
  /// client has taken go on, and pushes are delivered as before. Call it
  /// again to catch parties that were starting to wait meanwhile.
  void Stop();
  /// Ends the stop's grace: every scrape still waiting for its push fails
  /// with kStopping, so that it is answered before the relay ends. Call it
  /// again to catch scrapes that were starting to wait meanwhile.
  void EndScrapes();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  friend class CoordinatorPeer;  // tests

  using RequestChannel = platform::sync::Channel<RequestPtr>;
  using ResponseChannel = platform::sync::Channel<ResponsePtr>;

  struct WaitingEntry {
    std::shared_ptr<RequestChannel> channel;
    std::size_t parties = 0;  // holders of a RequestChannelLease
  };
  using WaitingTable = std::unordered_map<std::string, WaitingEntry>;
  struct ResponseEntry {
    std::shared_ptr<ResponseChannel> channel;
    bool scrape = false;  // made by its scrape, which is still in flight
  };
  struct Shard;

  /// One party's use of an FQDN's request channel, held in its frame; the
  /// `waiting` entry lives while any lease on it does and is made again on
  /// the next use. Not shared.
  class RequestChannelLease {
   public:
    RequestChannelLease(std::shared_ptr<Coordinator> owner, Shard& shard,
                        WaitingTable::value_type* entry)
        : owner_(std::move(owner)), shard_(shard), entry_(entry) {}
    RequestChannelLease(const RequestChannelLease&) = delete;
    RequestChannelLease& operator=(const RequestChannelLease&) = delete;
    ~RequestChannelLease();
    RequestChannel& channel() const { return *entry_->second.channel; }

   private:
    std::shared_ptr<Coordinator> owner_;  // keeps shard_ alive
    Shard& shard_;
    WaitingTable::value_type* entry_;  // stable: unordered_map nodes stay put
  };

  Coordinator(const platform::log::Logger& logger, const Timeouts& timeouts,
              prometheus::Gauge& clients, Clock clock);

  static boost::asio::awaitable<void> gc(std::weak_ptr<Coordinator> self,
                                         std::chrono::nanoseconds interval);
  void expireClients();
  // Fewer removed entries than this free too little to be worth a trim.
  static constexpr std::size_t kGiveBackAfter = 10000;
  RequestChannelLease getRequestChannel(const std::string& fqdn);
  /// The channel of scrape ID `id`, made if missing; `scrape`: the caller is
  /// that scrape.
  ResponseEntry getResponseChannel(const std::string& id, bool scrape);
  void removeResponseChannel(const std::string& id);

  /// A share of the tables, chosen by a hash of the key (FQDN or scrape ID):
  /// parties of different clients and scrapes, on different loops, seldom
  /// want the same lock, where one lock for all would be wanted by every
  /// loop several times per scrape. Each on its own cache lines.
  struct alignas(64) Shard {
    std::mutex mu;
    WaitingTable waiting;  // by FQDN; guarded by mu
    std::unordered_map<std::string, ResponseEntry>
        responses;  // by ID; guarded by mu
    std::unordered_map<std::string, std::string>
        scrape_fqdns;  // by ID; guarded by mu
  };
  static constexpr std::size_t kShards = 64;
  Shard& shardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
  const platform::log::Logger& logger;

  const Timeouts timeouts_;
  ClientRegistry registry_;
  std::atomic<bool> stopping_{false};
  // Fired by Stop: the parent of the waits of pushes that name no scrape.
  const TokenPtr stop_token_ = platform::sync::CancelToken::Make();
  bool keep_scrape_fqdns_ = false;
};

}  // namespace tolvaren
