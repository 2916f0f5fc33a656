#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace prometheus {
class Gauge;
}

namespace tolvaren {

/// The clients known by their polls: each client's latest poll time, and the
/// pass that forgets those that have not polled within the registration
/// timeout. Owned by the Coordinator, which runs the pass on a timer; tests
/// run it directly. Safe across threads.
class ClientRegistry {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  /// A monotonic clock; the default reads std::chrono::steady_clock.
  using Clock = std::function<TimePoint()>;
  /// What one expiry pass did.
  struct Pass {
    std::size_t deleted = 0;
    std::size_t remaining = 0;
  };

  /// `clients` (the known-clients gauge) must outlive the registry; it counts
  /// the entries, including those expired that no pass has removed yet.
  ClientRegistry(std::chrono::nanoseconds timeout, prometheus::Gauge& clients,
                 Clock clock = {});
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  /// Records that `fqdn` polled now.
  void Seen(const std::string& fqdn);
  /// The clients that polled within the timeout, in no order.
  std::vector<std::string> Known();
  /// Removes the clients that last polled before the timeout, one shard at a
  /// time, and counts them off the gauge.
  Pass Expire();

 private:
  /// A client's last poll time, linked in order of those times within its
  /// shard: the expired entries are always the oldest, so a pass finds them
  /// without a scan. Lives in its `known` node, whose address never changes.
  struct Entry {
    TimePoint seen;
    const std::string* fqdn = nullptr;  // the key of its node
    Entry* older = nullptr;
    Entry* newer = nullptr;
  };

  /// A share of the clients, chosen by a hash of the FQDN: polls of different
  /// clients, on different loops, seldom want the same lock. Each on its own
  /// cache lines.
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry> known;  // guarded by mu
    Entry* oldest = nullptr;  // guarded by mu; ends of the seen order
    Entry* newest = nullptr;  // guarded by mu

    void link(Entry& entry);    // REQUIRES: mu held
    void unlink(Entry& entry);  // REQUIRES: mu held
    /// Drops the entries seen before `limit`; returns how many.
    std::size_t expire(TimePoint limit);  // REQUIRES: mu held
  };
  static constexpr std::size_t kShards = 64;
  Shard& shardOf(std::string_view fqdn) {
    return shards_[std::hash<std::string_view>{}(fqdn) % kShards];
  }
  TimePoint cutoff() const;

  // An expiry pass that removes at least 1/kSweepShare of a shard's `known`
  // sweeps the whole table rather than erasing entry by entry.
  static constexpr std::size_t kSweepShare = 4;

  std::array<Shard, kShards> shards_;
  const std::chrono::nanoseconds timeout_;
  prometheus::Gauge& clients_;
  const Clock clock_;
};

}  // namespace tolvaren
